/*
 * Decides whether a field value can be accepted without applying its full spec, using the field's
 * cached FieldMeta record. funnel_leaf handles the cheapest tiers: any value, an exact accepted
 * type, or an exact int widened to float. funnel_accept adds three more tiers: types whose spec's
 * `_validate` decides, claimed object classes checked through object_accept, and, for container
 * fields, the engine's List, Tuple or Dict fast path. A Deferred result means no tier claimed the
 * value and the caller must apply the full spec. An empty Maybe means a Python error is set.
 */
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/field/field_meta.hpp"
#include "typing/value_specs/base.hpp"
#include "typing/value_specs/container_specs.hpp"

namespace norv::typing::funnel {

Maybe<Accept> funnel_leaf(PyObject *value, const FieldMeta &meta)
{
    if (meta.accept_any || meta.is_exact(Py_TYPE(value))) {
        return Accept{AcceptKind::Verbatim, Ref()};
    }
    // Only an exact int is widened; a bool or an int subclass falls through to Deferred. For
    // example, 3 becomes the Produced value 3.0.
    if (meta.widen_to_float && Py_TYPE(value) == &PyLong_Type) {
        Ref f = Ref::steal(PyNumber_Float(value));
        if (!f) {
            return error;
        }
        return Accept{AcceptKind::Produced, std::move(f)};
    }
    // A default Accept is Deferred with an empty value.
    return Accept{};
}

namespace {

// `spec._validate(path, value)`; the path is built only now.
Status validate_with(PyObject *spec, PyObject *value, PyObject *key, const FunnelCtx &ctx)
{
    // With no_path the spec receives None. Otherwise it receives the child path of `key` under
    // root_path, which may be null.
    Ref path = ctx.no_path ? none() : keypath::child_key_path(key, ctx.root_path);
    if (!path) {
        return error;
    }
    Ref name = new_str("_validate");
    if (!name) {
        return error;
    }
    // `spec` sits in slot 0 as the bound self, so the count of 3 includes it. The return value is
    // dropped: only whether `_validate` raised matters.
    PyObject *args[] = {spec, path.get(), value};
    Ref r =
        Ref::steal(PyObject_VectorcallMethod(name.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return r ? Status::ok : Status::error;
}

}  // namespace

// Accepts only an instance of exactly `cls`, never a subclass. Unless partial values are allowed,
// an instance of a class that may be partial is refused when it reads as partial. An empty Ref
// means refused and is not an error.
Maybe<Ref> object_accept(PyObject *cls, PyObject *value, bool allow_partial)
{
    if (reinterpret_cast<PyObject *>(Py_TYPE(value)) != cls) {
        return Ref();
    }
    if (allow_partial) {
        return Ref::borrow(value);
    }
    const Maybe<bool> maybe = bridge::is_maybe_partial(cls);
    if (!maybe) {
        return error;
    }
    if (!*maybe) {
        return Ref::borrow(value);
    }
    const Maybe<bool> partial = bridge::read_sym_partial(value);
    if (!partial) {
        return error;
    }
    return *partial ? Ref() : Ref::borrow(value);
}

Maybe<Accept> funnel_accept(PyObject *value, const FieldMeta &meta, PyObject *key, const FunnelCtx &ctx)
{
    Maybe<Accept> leaf = funnel_leaf(value, meta);
    if (!leaf) {
        return error;
    }
    switch (leaf->kind) {
        case AcceptKind::Produced: {
            // The produced value, such as the widened float, must still pass the spec checked for
            // its own type. A rejection is returned as an error, not as Deferred.
            if (PyObject *spec = meta.checked_spec(Py_TYPE(leaf->value.get()))) {
                Ref hold = Ref::borrow(spec);
                if (failed(validate_with(spec, leaf->value.get(), key, ctx))) {
                    return error;
                }
            }
            return leaf;
        }
        case AcceptKind::Verbatim:
        case AcceptKind::Wrap:
            return leaf;
        case AcceptKind::Deferred:
            break;
    }
    // A value of a checked type is kept unchanged only if `_validate` does not raise.
    if (PyObject *spec = meta.checked_spec(Py_TYPE(value))) {
        Ref hold = Ref::borrow(spec);
        if (failed(validate_with(spec, value, key, ctx))) {
            return error;
        }
        return Accept{AcceptKind::Verbatim, Ref()};
    }
    // The claimed classes are tried in order, and the first that accepts the value wins.
    for (std::size_t i = 0; i < meta.subclass.size(); ++i) {
        const Ref &cls = meta.subclass[i];
        if (reinterpret_cast<PyObject *>(Py_TYPE(value)) == cls.get() &&
            meta.subclass_unsure(i, Py_TYPE(value))) {
            const Maybe<bool> custom = bridge::is_custom_typing_class(cls.get());
            if (!custom) {
                return error;
            }
            // A class that has become custom-typed yields Deferred, so the full spec gets to ask
            // the value first.
            if (*custom) {
                return Accept{};
            }
        }
        Maybe<Ref> got = object_accept(cls.get(), value, ctx.allow_partial);
        if (!got) {
            return error;
        }
        if (*got) {
            return Accept{AcceptKind::Verbatim, Ref()};
        }
    }
    // A container field: the engine's fast path, with no nested containers
    // taken as they are. The caller wraps what it proves.
    if (meta.wrap) {
        // Only a native spec whose engine is a List, Tuple or Dict is tried. An empty result from
        // the fast path means it could not prove the value, so the value is deferred.
        Ref spec = Ref::borrow(meta.value_spec.get());
        if (base::is_spec(spec.get())) {
            base::NativeRead read(spec.get());
            if (read.failed()) {
                return error;
            }
            const Tag tag = read.engine().tag();
            if (tag == Tag::List || tag == Tag::Tuple || tag == Tag::Dict) {
                Maybe<Ref> got =
                    tag == Tag::Dict
                        ? container_specs::dict_fast_path(read.engine(), value, nullptr, false)
                        : container_specs::container_fast_path(read.engine(), value, nullptr, false);
                if (!got) {
                    return error;
                }
                if (*got) {
                    return Accept{AcceptKind::Wrap, std::move(*got)};
                }
            }
        }
    }
    // No tier claimed the value.
    return Accept{};
}

}  // namespace norv::typing::funnel
