/*
 * Dispatches an already validated value by its runtime type to the dict or list node builder, with
 * no parent and the fill screen looked up for `transform`; any other value raises the cast
 * TypeError.
 */
#include "containers/wrap_node.hpp"

#include "containers/adopt.hpp"
#include "containers/dict.hpp"
#include "containers/list.hpp"
#include "core/args.hpp"

namespace norv::containers {

PyObject *build_wrap_node(PyObject *cls, PyObject *value, PyObject *value_spec, bool allow_partial,
                          PyObject *root_path, PyObject *transform)
{
    const adopt::FillScreen *screen = adopt::FillScreen::of(transform);
    if (PyDict_Check(value)) {
        return SymDict::build_wrap_node(cls, value, value_spec, allow_partial, root_path, nullptr, screen)
            .release();
    }
    if (PyList_Check(value)) {
        return SymList::build_wrap_node(cls, value, value_spec, allow_partial, root_path, nullptr, screen)
            .release();
    }
    // The released Ref is NULL, leaving the TypeError naming `list` set for the caller.
    return Ref(raise_not_instance(value, "list")).release();
}

}  // namespace norv::containers
