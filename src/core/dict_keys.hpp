// What a dict's keys and values are, told without running code.
#pragma once

#include <Python.h>

namespace norv {

// Whether hashing `key`, and comparing it with another such key, is the
// interpreter's own work: an exact str or int runs no Python code there.
inline bool plain_key(PyObject *key) noexcept
{
    return PyUnicode_CheckExact(key) || PyLong_CheckExact(key);
}

// Whether every key of `dict` is an exact str: then looking up an exact str
// in it compares text only, and runs no code.
inline bool exact_str_keys(PyObject *dict) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Whether some value of `dict` is `value` itself (by identity).
inline bool holds_value(PyObject *dict, PyObject *value) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *v = nullptr;
    while (PyDict_Next(dict, &pos, nullptr, &v)) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

}  // namespace norv
