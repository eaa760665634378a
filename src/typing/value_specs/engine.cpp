/*
 * Holds the engine shared by every value spec: a SpecKind variant with the payload of one kind,
 * plus the common fields for value type, default, factory, transform, strictness, noneable and
 * frozen. shallow_clone and clone_ref share every payload object. deep_clone runs `copy.deepcopy`
 * on the payloads that can be mutated and rebuilds what is derived from them, such as a union's
 * type map and a dict's open str spec and field. set_default and set_default_factory keep a real
 * default and a factory from being set together, and a schema-bound Dict takes its default from
 * its schema. build_base sets the fields first, then the default or factory, then frozen.
 * ensure_keypath and PathText supply the root path and its text.
 */
#include "typing/value_specs/engine.hpp"

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/once.hpp"
#include "core/recursion.hpp"
#include "topology/keypath.hpp"
#include "typing/bridge/typing_bridge.hpp"
#include "typing/value_specs/helpers.hpp"

namespace norv::typing {

namespace {

// A new reference to the same object, or an empty Ref when `r` is null, so clones point at the
// payload objects of their source.
Ref share(const Ref &r)
{
    return Ref::borrow(r.get());
}

}  // namespace

// ---- SpecKind ------------------------------------------------------------------

SpecKind SpecKind::clone_ref() const
{
    // Each branch copies the plain fields and takes a new reference to each Python field. The
    // final static_assert makes a kind added to the variant fail to compile until it gets its own
    // branch.
    return std::visit(
        [](const auto &k) -> SpecKind {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, BoolKind>) {
                return BoolKind{};
            }
            else if constexpr (std::is_same_v<K, StrKind>) {
                return StrKind{share(k.regex)};
            }
            else if constexpr (std::is_same_v<K, NumberKind>) {
                return NumberKind{k.is_float, share(k.min), share(k.max)};
            }
            else if constexpr (std::is_same_v<K, EnumKind>) {
                return EnumKind{share(k.values)};
            }
            else if constexpr (std::is_same_v<K, AnyKind>) {
                return AnyKind{share(k.annotation)};
            }
            else if constexpr (std::is_same_v<K, ListKind>) {
                return ListKind{k.min_size, share(k.element_spec), share(k.element_field), k.max_size};
            }
            else if constexpr (std::is_same_v<K, TupleKind>) {
                return TupleKind{k.fixed_length, k.min_size, share(k.elements), k.max_size};
            }
            else if constexpr (std::is_same_v<K, UnionKind>) {
                return UnionKind{share(k.candidates), share(k.type_map), share(k.members)};
            }
            else if constexpr (std::is_same_v<K, ObjectKind>) {
                return ObjectKind{share(k.forward_ref)};
            }
            else if constexpr (std::is_same_v<K, TypeKind>) {
                return TypeKind{share(k.t), share(k.forward_ref)};
            }
            else if constexpr (std::is_same_v<K, DictKind>) {
                return DictKind{k.default_from_schema, share(k.open_str_value_spec), share(k.schema),
                                share(k.open_str_field)};
            }
            else {
                static_assert(std::is_same_v<K, CallableKind>);
                return CallableKind{k.is_functor, share(k.returns), share(k.args), share(k.kw)};
            }
        },
        p_);
}

// ---- predicates ------------------------------------------------------------------

LeafShortcut SpecEngine::leaf_shortcut() const noexcept
{
    // No value type, a transform or the frozen flag rules out any shortcut. Bool, Any, a Str
    // without regex and a Number with neither bound give Exact. Enum, a Str with a regex and a
    // bounded Number fall through to the check below. Every other tag gives None.
    if (!value_type || transform || frozen) {
        return LeafShortcut::None;
    }
    switch (tag()) {
        case Tag::Bool:
        case Tag::Any:
            return LeafShortcut::Exact;
        case Tag::Str:
            if (!kind.get<StrKind>()->regex) {
                return LeafShortcut::Exact;
            }
            break;
        case Tag::Number: {
            const NumberKind *n = kind.get<NumberKind>();
            if (!n->min && !n->max) {
                return LeafShortcut::Exact;
            }
            break;
        }
        case Tag::Enum:
            break;
        default:
            return LeafShortcut::None;
    }
    // Validation alone suffices only for the builtin scalar value types.
    return bridge::is_primitive_value_type(value_type.get()) ? LeafShortcut::Checked : LeafShortcut::None;
}

// ---- copies ------------------------------------------------------------------------

std::unique_ptr<SpecEngine> SpecEngine::shallow_clone(bool keep_transform) const
{
    // clone_ref shares the kind payload. With keep_transform false the clone gets no transform,
    // while strict, noneable and frozen are always copied.
    auto e = std::make_unique<SpecEngine>(kind.clone_ref());
    e->value_type = share(value_type);
    e->default_value = share(default_value);
    e->default_factory = share(default_factory);
    if (keep_transform) {
        e->transform = share(transform);
    }
    e->strict = strict;
    e->is_noneable = is_noneable;
    e->frozen = frozen;
    return e;
}

namespace {

// Borrowed; NULL with the error set.
PyObject *deepcopy_fn()
{
    // The `copy.deepcopy` function is looked up through the static cell on first use.
    static ObjectCell DEEPCOPY;
    return DEEPCOPY.get_or_init([]() -> Ref {
        Ref copy = Ref::steal(PyImport_ImportModule("copy"));
        if (!copy) {
            return error;
        }
        return getattr(copy.get(), "deepcopy");
    });
}

// Each call gets a fresh memo: objects shared between the default and the
// payload are copied twice, as the host's own copy does.
Ref deepcopy(PyObject *o)
{
    PyObject *fn = deepcopy_fn();
    if (fn == nullptr) {
        return error;
    }
    return Ref::steal(PyObject_CallOneArg(fn, o));
}

}  // namespace

Maybe<std::unique_ptr<SpecEngine>> SpecEngine::deep_clone() const
{
    // The payload is copied through `copy.deepcopy`, which copies child specs
    // through here again.
    RecursionGuard depth(" while copying a value spec");
    if (depth.failed()) {
        return error;
    }
    // A copied missing default would be another missing instance; the engine
    // keeps the bridge's own sentinel for "no default".
    const Maybe<bool> no_default = bridge::is_missing(default_value.get());
    if (!no_default) {
        return error;
    }
    // The missing sentinel is kept as it is, and any other default is deep-copied.
    Ref new_default = *no_default ? Ref::borrow(bridge::get().missing_value) : deepcopy(default_value.get());
    if (!new_default) {
        return error;
    }
    Maybe<SpecKind> new_kind = std::visit(
        [&](const auto &k) -> Maybe<SpecKind> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, EnumKind>) {
                Ref values = deepcopy(k.values.get());
                if (!values) {
                    return error;
                }
                // The copied enum values must still be a list; otherwise raise_not_instance
                // reports the copy.
                if (!PyList_Check(values.get())) {
                    return raise_not_instance(values.get(), "list");
                }
                return SpecKind(EnumKind{std::move(values)});
            }
            else if constexpr (std::is_same_v<K, AnyKind>) {
                Ref annotation = deepcopy(k.annotation.get());
                if (!annotation) {
                    return error;
                }
                return SpecKind(AnyKind{std::move(annotation)});
            }
            else if constexpr (std::is_same_v<K, ListKind>) {
                // Only the element field is deep-copied. The element spec is read back from the
                // copy's `value` attribute, so spec and field in the clone belong together and do
                // not come from two separate copies.
                Ref field = deepcopy(k.element_field.get());
                if (!field) {
                    return error;
                }
                Ref spec = attr<"value">(field.get());
                if (!spec) {
                    return error;
                }
                return SpecKind(ListKind{k.min_size, std::move(spec), std::move(field), k.max_size});
            }
            else if constexpr (std::is_same_v<K, TupleKind>) {
                Ref elements = deepcopy(k.elements.get());
                if (!elements) {
                    return error;
                }
                return SpecKind(TupleKind{k.fixed_length, k.min_size, std::move(elements), k.max_size});
            }
            else if constexpr (std::is_same_v<K, UnionKind>) {
                Ref candidates = deepcopy(k.candidates.get());
                if (!candidates) {
                    return error;
                }
                // The type map is rebuilt from the copied candidates, so it refers to the clone's
                // candidates and not the source's.
                Maybe<Ref> type_map = helpers::build_candidate_type_map(candidates.get(), !value_type);
                if (!type_map) {
                    return error;
                }
                // The value type is shared, and so are its members.
                return SpecKind(UnionKind{std::move(candidates), std::move(*type_map), share(k.members)});
            }
            else if constexpr (std::is_same_v<K, DictKind>) {
                // A None schema stays None. The open str value spec and field are recomputed from
                // the copied schema, so they come from the copy and not from the source schema.
                Ref schema = k.schema.get() == Py_None ? none() : deepcopy(k.schema.get());
                if (!schema) {
                    return error;
                }
                Maybe<helpers::OpenStr> open = helpers::compute_open_str(schema.get());
                if (!open) {
                    return error;
                }
                return SpecKind(DictKind{k.default_from_schema, std::move(open->value_spec),
                                         std::move(schema), std::move(open->field)});
            }
            else if constexpr (std::is_same_v<K, CallableKind>) {
                Ref args = deepcopy(k.args.get());
                if (!args) {
                    return error;
                }
                Ref kw = deepcopy(k.kw.get());
                if (!kw) {
                    return error;
                }
                // A callable without a return spec keeps `returns` null in the clone.
                Ref returns;
                if (k.returns) {
                    returns = deepcopy(k.returns.get());
                    if (!returns) {
                        return error;
                    }
                }
                return SpecKind(
                    CallableKind{k.is_functor, std::move(returns), std::move(args), std::move(kw)});
            }
            else {
                // Bool, Str, Number, Object, Type share their payload objects.
                return kind.clone_ref();
            }
        },
        kind.payload());
    if (!new_kind) {
        return error;
    }
    auto e = std::make_unique<SpecEngine>(std::move(*new_kind));
    e->value_type = share(value_type);
    e->default_value = std::move(new_default);
    e->default_factory = share(default_factory);
    e->transform = share(transform);
    e->strict = strict;
    e->is_noneable = is_noneable;
    e->frozen = frozen;
    return e;
}

// ---- defaults ----------------------------------------------------------------------

Status SpecEngine::set_default(PyObject *value, bool use_default_apply, PyObject *root_path)
{
    // Any cached repr is dropped before anything else, even when the call then fails.
    invalidate_repr();
    const Maybe<bool> value_missing = bridge::is_missing(value);
    if (!value_missing) {
        return error;
    }
    // A schema-bound Dict with a missing value takes as its default what the schema's Python
    // `apply` returns for an empty dict with allow_partial=True. It also sets default_from_schema
    // and drops any factory. Any other value for a Dict clears the flag and continues below.
    if (DictKind *d = kind.get<DictKind>()) {
        if (*value_missing && d->schema && d->schema.get() != Py_None) {
            Ref empty = Ref::steal(PyDict_New());
            if (!empty) {
                return error;
            }
            PyObject *args[] = {d->schema.get(), empty.get(), Py_True};
            Ref result = Ref::steal(PyObject_VectorcallMethod(
                interned<"apply">(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames<"allow_partial">()));
            if (!result) {
                return error;
            }
            d->default_from_schema = true;
            default_value = std::move(result);
            default_factory.reset();
            return Status::ok;
        }
        d->default_from_schema = false;
    }
    Ref stored;
    if (*value_missing) {
        stored = Ref::borrow(bridge::get().missing_value);
    }
    else if (use_default_apply) {
        // With use_default_apply, the value goes through engine::apply on this same engine, and
        // the applied result is stored. The missing check below runs on that result.
        stored = engine::apply(*this, nullptr, value, true, nullptr, root_path, true, true);
        if (!stored) {
            return error;
        }
    }
    else {
        stored = Ref::borrow(value);
    }
    const Maybe<bool> missing = bridge::is_missing(stored.get());
    if (!missing) {
        return error;
    }
    default_value = std::move(stored);
    // A factory is kept only while the default is missing, so a real default and a factory are
    // never both set.
    if (!*missing) {
        default_factory.reset();
    }
    return Status::ok;
}

Status SpecEngine::set_default_factory(PyObject *factory)
{
    invalidate_repr();
    // A non-callable raises TypeError before any field changes. Null clears the factory and leaves
    // the default alone. A callable resets the default to the missing sentinel.
    if (factory != nullptr && !PyCallable_Check(factory)) {
        return raise_format(PyExc_TypeError,
                            "`default_factory` must be a zero-arg callable. Encountered: %R.", factory);
    }
    default_factory = Ref::borrow(factory);
    if (factory != nullptr) {
        default_value = Ref::borrow(bridge::get().missing_value);
    }
    return Status::ok;
}

namespace engine {

Maybe<std::unique_ptr<SpecEngine>> build_base(PyObject *value_type, SpecKind kind, PyObject *default_value,
                                              PyObject *default_factory, PyObject *transform,
                                              bool is_noneable, bool frozen, std::uint8_t strict)
{
    const bridge::TypingBridge &br = bridge::get();
    auto e = std::make_unique<SpecEngine>(std::move(kind));
    e->value_type = Ref::borrow(value_type);
    e->transform = Ref::borrow(transform);
    e->strict = strict;
    e->is_noneable = is_noneable;
    e->default_value = Ref::borrow(br.missing_value);
    // A factory plus a real default raises ValueError. Otherwise only the factory is set, and
    // without a factory the default is applied through set_default before frozen is set.
    if (default_factory != nullptr) {
        const Maybe<bool> no_default = bridge::is_missing(default_value);
        if (!no_default) {
            return error;
        }
        if (!*no_default) {
            return raise(PyExc_ValueError, "Cannot specify both `default` and `default_factory`.");
        }
        if (failed(e->set_default_factory(default_factory))) {
            return error;
        }
    }
    else if (failed(e->set_default(default_value, true, nullptr))) {
        return error;
    }
    e->frozen = frozen;
    return e;
}

Ref ensure_keypath(PyObject *root_path)
{
    // A given path is borrowed. Null gets one empty keypath, made by calling the keypath type with
    // no arguments. If that type cannot be had, an empty Ref is returned.
    if (root_path != nullptr) {
        return Ref::borrow(root_path);
    }
    // Paths are immutable: one empty root serves every call.
    static ObjectCell EMPTY_ROOT;
    PyObject *root = EMPTY_ROOT.get_or_init([] {
        PyTypeObject *cls = keypath::type();
        return cls ? Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(cls))) : Ref();
    });
    return root ? Ref::borrow(root) : Ref();
}

PyObject *PathText::get()
{
    // The text is built on first use: the str of the root path, or an empty string when there is
    // none. If str_of fails, text_ stays null, this call returns null, and the next call tries
    // again.
    if (!text_) {
        text_ = root_path_ ? str_of(root_path_) : Ref::steal(PyUnicode_New(0, 0));
    }
    return text_.get();
}

bool PathText::discarded(PyObject *type) const noexcept
{
    // TypeError counts under any discard mode but None, and ValueError or KeyError only under
    // TypeValueKeyError; other types never count. Even then the error is discarded only without a
    // root path, or with a keypath that renders natively. For example, TypeValueKeyError with
    // KeyError and no root path gives true.
    const bool discards = type == PyExc_TypeError ? discards_ != Discards::None
                                                  : discards_ == Discards::TypeValueKeyError &&
                                                        (type == PyExc_ValueError || type == PyExc_KeyError);
    return discards && (root_path_ == nullptr ||
                        (keypath::is_keypath(root_path_) && keypath::renders_natively(root_path_)));
}

}  // namespace engine

}  // namespace norv::typing
