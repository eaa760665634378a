// Construction of SymDict: `__init__` and its argument normalisation, the
// construction core with its three modes, spec binding and the builders that
// emit a validated plain dict as a symbolic node and an object's attribute
// container.
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "scopes/flags.hpp"
#include "containers/adopt.hpp"
#include "containers/binding.hpp"
#include "nodes/container_bridge.hpp"
#include "containers/dict.hpp"
#include "containers/dict_faces.hpp"
#include "containers/write.hpp"
#include "nodes/object_bridge.hpp"
#include "containers/container_topology.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::containers {

namespace {

// Whether `answer` (a dict) holds the very members of `dict` under the same
// keys in the same order: taking it would change nothing. Read in place, no
// code runs.
bool holds_the_same(PyObject *dict, PyObject *answer) noexcept
{
    if (PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(answer)) {
        return false;
    }
    Py_ssize_t at = 0, at_answer = 0;
    PyObject *key = nullptr, *value = nullptr, *key_answer = nullptr, *value_answer = nullptr;
    while (PyDict_Next(dict, &at, &key, &value)) {
        if (!PyDict_Next(answer, &at_answer, &key_answer, &value_answer) || value != value_answer ||
            !SymDict::same_key(key, key_answer)) {
            return false;
        }
    }
    return true;
}

// Whether a schemaless construction takes `key`: an int or a str.
bool schemaless_key(PyObject *key)
{
    return PyLong_Check(key) || PyUnicode_Check(key);
}

// The members without a spec: keys must be ints or strs, scalars are kept,
// missing values dropped, anything else formalised without a field. `seen`
// (may be nullptr) clones a value met under a second key. The members
// before the first key refused are screened before the first is stored.
// What it adopts free goes to `taken`.
Status take_schemaless(PyObject *self, PyObject *normalized, PyObject *seen,
                       adopt::ConstructionScreen *screen, write::Leavers &leavers, write::Taken &taken)
{
    if (screen != nullptr &&
        !owned_dict_while(normalized, [&](PyObject *key, PyObject *value) -> Maybe<bool> {
            if (!schemaless_key(key)) {
                return false;
            }
            return failed(screen->check(key, value)) ? Maybe<bool>(error) : Maybe<bool>(true);
        })) {
        return error;
    }
    return owned_dict_for_each(normalized, [&](PyObject *key, PyObject *value) -> Status {
        if (!schemaless_key(key)) {
            return SymDict::refuse_key(self, key);
        }
        if (typing::funnel::is_scalar_value(value)) {
            return SymDict::construction_store(self, key, Ref::borrow(value), nullptr, &leavers);
        }
        Maybe<bool> missing = eq_truth(nodes::bridge::get().missing_value, value);
        if (!missing) {
            return error;
        }
        if (*missing) {
            return Status::ok;
        }
        return SymDict::construction_store(
            self, key, SymDict::_formalized_value(self, key, nullptr, value, seen, &taken), nullptr,
            &leavers);
    });
}

// A validating construction: a one-pass route when one takes the input,
// else the general route (every member formalised without a field, then the
// spec bound and applied to the whole dict). The general route stores the
// members before its spec applies, so they are screened as given.
Status take_validated(PyObject *self, PyObject *normalized, PyObject *value_spec, bool allow_partial,
                      PyObject *seen, adopt::ConstructionScreen *screen, write::Leavers &leavers,
                      write::Taken &taken)
{
    // The one-pass routes bind the spec only at their end: refused, they
    // leave the dict unbound, so the members they stored keep no binding
    // their fields gave them (a member kept answers to the spec kept).
    Maybe<bool> one_pass = undo::within_scope([&]() -> Maybe<bool> {
        Maybe<bool> fused = SymDict::try_fused_schemaful_construct(self, value_spec, normalized, &leavers);
        if (!fused || *fused) {
            return fused;
        }
        return SymDict::try_single_pass_schemaful_construct(self, value_spec, normalized, seen, screen,
                                                            &leavers, &taken);
    });
    if (!one_pass) {
        return error;
    }
    if (*one_pass) {
        return Status::ok;
    }
    if (screen != nullptr && failed(screen->check_items(normalized))) {
        return error;
    }
    Status stored = owned_dict_for_each(normalized, [&](PyObject *key, PyObject *value) -> Status {
        // The spec applies to the members once they are stored.
        Ref given = container::clone_held_in_plain(self, SymDict::fields(self), key, value, screen);
        return SymDict::construction_store(
            self, key,
            given ? SymDict::_formalized_value(self, key, nullptr, given.get(), seen, &taken) : Ref(),
            nullptr, &leavers);
    });
    if (failed(stored)) {
        return error;
    }
    DictFields &f = SymDict::fields(self);
    bool outer;
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        outer = std::exchange(f.constructing, true);
    }
    Ref bound = SymDict::use_value_spec(self, value_spec, allow_partial);
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        f.constructing = outer;
    }
    return bound ? Status::ok : Status::error;
}

// `held`: the members are `owner`'s own at their keys (a record's view of its cells).
Status take_adopted(PyObject *self, PyObject *normalized, PyObject *owner, bool held, PyObject *seen,
                    adopt::ConstructionScreen *screen, write::Leavers &leavers, write::Taken &taken)
{
    if (screen != nullptr && failed(screen->check_items(normalized))) {
        return error;
    }
    DictFields &f = SymDict::fields(self);
    bool enabled, attributes;
    Ref parent_path;
    {
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        enabled = f.sym_mode;
        attributes = f.as_object_attributes_container;
        parent_path = none_if_null(f.node.path);
    }
    // A record's members name the record from the start: its view takes it
    // as its parent only once built, and a member that read as parentless
    // meanwhile would be anyone's to take.
    Ref parent = held && attributes ? Ref::borrow(owner) : SymDict::_sym_parent_for_children(self);
    return owned_dict_for_each(normalized, [&](PyObject *key, PyObject *value) -> Status {
        return SymDict::construction_store(
            self, key,
            held ? adopt::relocate_held_member(key, value, enabled, parent_path.get(), owner, parent.get(),
                                               seen, &taken)
                 : adopt::relocate_if_symbolic(key, value, enabled, parent_path.get(), owner, parent.get(),
                                               seen, std::nullopt, &taken),
            nullptr, &leavers);
    });
}

// ---- __init__ --------------------------------------------------------------------------------

const Signature INIT_SIG{
    "SymDict.__init__",
    {opt("source"), kwopt("value_spec"), kwopt("allow_partial"), kwopt("sealed"), kwopt("accessor_writable"),
     kwopt("as_object_attributes_container"), kwopt("wrap"), kwopt("onchange_callback"), kwopt("root_path"),
     kwopt("pass_through"), kwopt("under_sym_mode")},
    {.var_kwargs = true, .method = true}};

enum InitParam : std::size_t {
    SOURCE,
    VALUE_SPEC,
    ALLOW_PARTIAL,
    SEALED,
    ACCESSOR_WRITABLE,
    AS_OBJECT_ATTRIBUTES_CONTAINER,
    WRAP,
    ONCHANGE_CALLBACK,
    ROOT_PATH,
    PASS_THROUGH,
    UNDER_SYM_MODE,
};

// `item[0]` and `item[1]` of one element of a pair source.
Status add_pair(PyObject *normalized, PyObject *item)
{
    static constexpr long KEY = 0, VALUE = 1;
    Ref k = new_int(KEY);
    Ref key = k ? Ref::steal(PyObject_GetItem(item, k.get())) : Ref();
    Ref v = key ? new_int(VALUE) : Ref();
    Ref value = v ? Ref::steal(PyObject_GetItem(item, v.get())) : Ref();
    if (!value) {
        return error;
    }
    return check(PyDict_SetItem(normalized, key.get(), value.get()));
}

Status add_pairs(PyObject *normalized, PyObject *iterable)
{
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) {
        return error;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (failed(add_pair(normalized, item.get()))) {
            return error;
        }
    }
    return PyErr_Occurred() ? Status::error : Status::ok;
}

// The members in their final order: the source's (a symbolic dict's
// `sym_items()`, a dict's storage, or any iterable of pairs), then the
// keyword members on top; a dict of this construction's own, which no other
// code holds (its loops read it in place).
Ref normalize(PyObject *source, Ref kwargs)
{
    if (source == nullptr && PyDict_GET_SIZE(kwargs.get()) > 0) {
        return kwargs;
    }
    // A plain dict's storage is copied whole (one allocation, no rehashing).
    Ref normalized =
        Ref::steal(source != nullptr && PyDict_CheckExact(source) ? PyDict_Copy(source) : PyDict_New());
    if (!normalized) {
        return error;
    }
    if (source != nullptr) {
        Status filled;
        if (SymDict::check(source)) {
            Ref items = call_method(source, interned<"sym_items">());
            filled = items ? add_pairs(normalized.get(), items.get()) : Status::error;
        }
        else if (PyDict_CheckExact(source)) {
            filled = Status::ok;
        }
        else if (PyDict_Check(source)) {
            filled = dict_for_each(source, [&](PyObject *key, PyObject *value) {
                return check(PyDict_SetItem(normalized.get(), key, value));
            });
        }
        else {
            filled = add_pairs(normalized.get(), source);
        }
        if (failed(filled)) {
            return error;
        }
    }
    if (PyDict_Update(normalized.get(), kwargs.get()) < 0) {
        return error;
    }
    return normalized;
}

Status init_members(PyObject *self, PyObject *args, PyObject *kwargs)
{
    Bound b;
    if (failed(INIT_SIG.bind_tuple(args, kwargs, b))) {
        return error;
    }
    SymDict::ConstructOptions options;
    bool pass_through = false;
    PyObject *value_spec = b.null_if_none(VALUE_SPEC);
    if (failed(
            binding::read_switches(b,
                                   {
                                       {"allow_partial", ALLOW_PARTIAL, &options.allow_partial},
                                       {"sealed", SEALED, &options.sealed},
                                       {"accessor_writable", ACCESSOR_WRITABLE, &options.accessor_writable},
                                       {"as_object_attributes_container", AS_OBJECT_ATTRIBUTES_CONTAINER,
                                        &options.as_object_attributes_container},
                                       {"wrap", WRAP, &options.wrap},
                                       {"pass_through", PASS_THROUGH, &pass_through},
                                       {"under_sym_mode", UNDER_SYM_MODE, &options.sym_mode},
                                   })) ||
        failed(binding::check_init_spec(value_spec, SymDict::KIND, ""))) {
        return error;
    }
    Ref normalized = normalize(b.null_if_none(SOURCE), std::move(b.varkw));
    if (!normalized) {
        return error;
    }
    options.onchange_callback = b.null_if_none(ONCHANGE_CALLBACK);
    options.root_path = b.null_if_none(ROOT_PATH);
    options.mode = pass_through ? SymDict::ConstructMode::PassThrough : SymDict::ConstructMode::Validate;
    return SymDict::construct_into(self, normalized.get(), value_spec, options);
}

}  // namespace

// ---- construction core ---------------------------------------------------------------------

Status SymDict::construct_into(PyObject *self, PyObject *normalized, PyObject *value_spec,
                               const ConstructOptions &options)
{
    DictFields &f = fields(self);
    // A construction again rebinds the dict: another thread's open binding
    // of it makes it a second writer, refused.
    if (failed(binding::check_not_held_elsewhere(f, KIND))) {
        return error;
    }
    // A construction merges into the members a dict already holds: the
    // children it replaces leave the tree once it ends. Refused, it lets go
    // of the free values it adopted.
    write::Leavers leavers;
    leavers.add_all(self);
    leavers.watch(self);
    write::Taken taken;
    // Unsealed and writable while the members come in, whatever the options say.
    const bool screens =
        container::reset_for_construct(f, options.root_path, options.allow_partial, options.wrap);
    const Status filled = taken.settle(
        fill_members(self, normalized, value_spec, options, leavers, taken, screens),
        [] { return nodes::bridge::get().keypath_cls; }, self);
    if (leavers.empty()) {
        return filled;
    }
    Ref children_parent = _sym_parent_for_children(self);
    return children_parent ? leavers.detach(self, children_parent.get(), nodes::bridge::get().keypath_cls)
                           : Status::error;
}

Status SymDict::fill_members(PyObject *self, PyObject *normalized, PyObject *value_spec,
                             const ConstructOptions &options, write::Leavers &leavers, write::Taken &taken,
                             bool screens)
{
    DictFields &f = fields(self);
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        f.as_object_attributes_container = options.as_object_attributes_container;
        f.sym_mode = options.sym_mode;
    }
    if (failed(container::record_default_origin(f))) {
        return error;
    }
    Ref seen;
    if (options.as_object_attributes_container && options.mode != ConstructMode::Verbatim) {
        seen = Ref::steal(PySet_New(nullptr));
        if (!seen) {
            return error;
        }
    }
    // Nothing is adopted verbatim or outside the symbolic mode.
    std::optional<adopt::ConstructionScreen> screen;
    if (screens && options.sym_mode && options.mode != ConstructMode::Verbatim) {
        screen.emplace(self);
    }
    adopt::ConstructionScreen *screening = screen ? &*screen : nullptr;
    Status stored;
    if (value_spec == nullptr) {
        stored = take_schemaless(self, normalized, seen.get(), screening, leavers, taken);
    }
    else if (options.mode == ConstructMode::Validate) {
        stored = take_validated(self, normalized, value_spec, options.allow_partial, seen.get(), screening,
                                leavers, taken);
    }
    else {
        stored = options.mode == ConstructMode::PassThrough
                     ? take_adopted(self, normalized, options.owner ? options.owner : self,
                                    options.owner != nullptr, seen.get(), screening, leavers, taken)
                     : owned_dict_for_each(normalized, [&](PyObject *key, PyObject *value) {
                           return construction_store(self, key, Ref::borrow(value), nullptr, &leavers);
                       });
        if (!failed(stored)) {
            SymDict::bind_unapplied(self, value_spec);
        }
    }
    if (failed(stored)) {
        return error;
    }
    return container::finish_construct(self, f, options.onchange_callback, options.accessor_writable,
                                       options.sealed, sym_seal);
}

Status SymDict::construction_store(PyObject *self, PyObject *key, const Ref &value, PyObject *found,
                                   write::Leavers *leavers)
{
    if (!value) {
        return error;
    }
    if (failed(binding::check_construction_binding(fields(self), found, KIND))) {
        if (leavers != nullptr) {
            leavers->add(value.get());
            return error;
        }
        Ref parent = _sym_parent_for_children(self);
        write::Leavers refused;
        refused.add(value.get());
        return parent ? refused.detach(storage(self), parent.get(), nodes::bridge::get().keypath_cls)
                      : Status::error;
    }
    return leavers != nullptr ? leavers->store(storage(self), key, value.get())
                              : norv::check(PyDict_SetItem(storage(self), key, value.get()));
}

void SymDict::bind_unapplied(PyObject *self, PyObject *value_spec)
{
    DictFields &f = fields(self);
    Ref displaced = Ref::borrow(value_spec);
    {
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(displaced, f.value_spec);
        f.validated_for = nullptr;
        f.undo_stamp = 0;
    }
}

bool SymDict::accepts_partial(PyObject *self)
{
    return container::accepts_partial(fields(self));
}

Ref SymDict::use_value_spec(PyObject *self, PyObject *value_spec, bool allow_partial)
{
    return binding::use_value_spec(self, fields(self), value_spec, allow_partial, KIND);
}

Status SymDict::take_answer(PyObject *self, PyObject *answer)
{
    if (write::is_sealed(fields(self))) {
        return holds_the_same(storage(self), answer)
                   ? Status::ok
                   : write::refuse_store(fields(self), {SEALED_WRITE, true});
    }
    // Read in its storage: the answer's own iteration is not consulted.
    Ref items = Ref::steal(PyDict_Items(answer));
    Ref members = items ? Ref::steal(PyDict_Values(storage(self))) : Ref();
    Ref parent = members ? _sym_parent_for_children(self) : Ref();
    if (!parent) {
        return error;
    }
    write::Leavers leavers;
    leavers.add_all(members.get());
    PyObject *keypath_cls = nodes::bridge::get().keypath_cls;
    std::vector<std::pair<Ref, Ref>> adopted;
    adopted.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    // Each item adopted under its key; one refused takes back those before it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        PyObject *key = PyTuple_GET_ITEM(item, 0), *value = PyTuple_GET_ITEM(item, 1);
        Ref taken;
        if (!PyLong_Check(key) && !PyUnicode_Check(key)) {
            (void)refuse_key(self, key);
        }
        else if (typing::funnel::is_scalar_value(value)) {
            taken = Ref::borrow(value);
        }
        else {
            taken = container::relocate(self, fields(self), parent.get(), key, value, nullptr);
            if (taken) {
                leavers.add(taken.get());
            }
        }
        if (!taken) {
            (void)leavers.detach(storage(self), parent.get(), keypath_cls);
            return error;
        }
        adopted.emplace_back(Ref::borrow(key), std::move(taken));
    }
    // The new table is built aside, where a key's own hashing or equality may
    // refuse it, and only then replaces the members: a refusal leaves them.
    PyObject *dict = storage(self);
    Ref table = Ref::steal(PyDict_New());
    if (!table) {
        (void)leavers.detach(dict, parent.get(), keypath_cls);
        return error;
    }
    for (const auto &[key, value] : adopted) {
        if (PyDict_SetItem(table.get(), key.get(), value.get()) < 0) {
            (void)leavers.detach(dict, parent.get(), keypath_cls);
            return error;
        }
    }
    // Adoption and the keys' own code may have sealed the dict meanwhile:
    // read again, with no code run from here to the store.
    if (write::is_sealed(fields(self))) {
        (void)write::refuse_store(fields(self), {SEALED_WRITE, true});
        (void)leavers.detach(dict, parent.get(), keypath_cls);
        return error;
    }
    // An exact dict merged into an empty one is copied with its stored
    // hashes: no key's code runs. The members cleared are held by `before`;
    // what adoption's host code put into the dict meanwhile leaves with them.
    leavers.add_all(dict);
    Ref before = Ref::steal(PyDict_Copy(dict));
    if (!before) {
        (void)leavers.detach(dict, parent.get(), keypath_cls);
        return error;
    }
    PyDict_Clear(dict);
    if (PyDict_Update(dict, table.get()) < 0) {
        (void)cleanup_keeping_error([&]() -> Status {
            PyDict_Clear(dict);
            return PyDict_Update(dict, before.get()) < 0 ? Status::error : Status::ok;
        });
        (void)leavers.detach(dict, parent.get(), keypath_cls);
        return error;
    }
    return leavers.detach(dict, parent.get(), keypath_cls);
}

Ref SymDict::build_wrap_node(PyObject *cls, PyObject *value, PyObject *value_spec, bool allow_partial,
                             PyObject *root_path, PyObject *parent, const adopt::FillScreen *screen)
{
    Ref node = new_blank(cls);
    if (!node) {
        return error;
    }
    Maybe<Ref> origin = nodes::bridge::default_origin();
    if (!origin) {
        return error;
    }
    DictFields &f = fields(node.get());
    container::init_wrap_node(f, root_path, allow_partial, value_spec, std::move(*origin));
    if (PyDict_Update(node.get(), value) < 0) {
        return error;
    }
    Ref items = Ref::steal(PyDict_Items(node.get()));
    if (!items || (screen != nullptr && failed(screen->check_pairs(root_path, items.get())))) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject *key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
        PyObject *member = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
        if (typing::funnel::is_scalar_value(member)) {
            continue;
        }
        Ref adopted = container::relocate(node.get(), f, node.get(), key, member, nullptr, std::nullopt,
                                          screen != nullptr ? screen->taken() : nullptr);
        if (!adopted || (adopted.get() != member && PyDict_SetItem(node.get(), key, adopted.get()) < 0)) {
            return error;
        }
    }
    if (parent != nullptr) {
        container_topology::store_parent(f, parent);
    }
    return node;
}

Ref SymDict::new_blank(PyObject *cls)
{
    return container::new_blank(cls, check, "SymDict");
}

Ref SymDict::build_object_attrs(PyObject *normalized, PyObject *value_spec, bool allow_partial, bool sealed,
                                bool sym_mode, PyObject *root_path, bool verbatim, PyObject *owner)
{
    Ref inst = new_blank(nodes::object_bridge::get().dict_cls);
    if (!inst) {
        return error;
    }
    const ConstructOptions options{
        .onchange_callback = nullptr,
        .root_path = root_path,
        .owner = owner,
        .mode = verbatim ? ConstructMode::Verbatim : ConstructMode::PassThrough,
        .allow_partial = allow_partial,
        .sealed = sealed,
        .accessor_writable = true,
        .as_object_attributes_container = true,
        .wrap = true,
        .sym_mode = sym_mode,
    };
    if (failed(construct_into(inst.get(), normalized, value_spec, options))) {
        return error;
    }
    return inst;
}

namespace dict_faces {

int init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return guard_int([&] { return init_members(self, args, kwargs); });
}

}  // namespace dict_faces

}  // namespace norv::containers
