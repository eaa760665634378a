// The construction core of dict-layout objects and the initialiser that
// leads into it. Every error, its text and which one wins follow the host's
// own construction; a failed construction restores nothing (the caller drops
// the object).
#include "objects/construct.hpp"

#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/none.hpp"
#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/dict_stamp.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "core/utf8.hpp"
#include "scopes/flags.hpp"
#include "nodes/markers.hpp"
#include "nodes/object_bridge.hpp"
#include "kernel/record_cells.hpp"
#include "objects/ctor_meta.hpp"
#include "objects/sym_object.hpp"
#include "containers/adopt.hpp"
#include "containers/write.hpp"
#include "typing/schema/drivers.hpp"
#include "typing/schema/schema.hpp"

namespace norv::objects {

namespace {

// The constructions again under way, by object: the thread running each
// and the write flags the object had before its reset, earliest first. An
// entry lives while its construction runs, which holds the object. A first
// construction (no former field dict) enters nothing: there is no write it
// could let through, and the table stays empty on the common path.
struct UnderWay {
    PyThreadState *thread;
    FormerGates gates;
};
std::unordered_map<PyObject *, std::vector<UnderWay>> under_way;

// Ends this thread's latest construction of `self` in the table.
void construction_ends(PyObject *self) noexcept
{
    if (under_way.empty()) [[likely]] {
        return;
    }
    auto at = under_way.find(self);
    if (at == under_way.end()) {
        return;
    }
    std::vector<UnderWay> &runs = at->second;
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        if (it->thread == PyThreadState_Get()) {
            runs.erase(std::next(it).base());
            break;
        }
    }
    if (runs.empty()) {
        under_way.erase(at);
    }
}

// Takes this thread's construction out of the table when it ends, however it ends.
class UnderWayScope {
public:
    explicit UnderWayScope(PyObject *self) : self_(self) {}
    ~UnderWayScope()
    {
        if (!ended_) {
            construction_ends(self_);
        }
    }
    void end() noexcept
    {
        if (!ended_) {
            ended_ = true;
            construction_ends(self_);
        }
    }
    UnderWayScope(const UnderWayScope &) = delete;
    UnderWayScope &operator=(const UnderWayScope &) = delete;

private:
    PyObject *self_;
    bool ended_ = false;
};

}  // namespace

std::optional<FormerGates> former_gates(PyObject *self) noexcept
{
    if (under_way.empty()) [[likely]] {
        return std::nullopt;
    }
    auto at = under_way.find(self);
    if (at == under_way.end()) {
        return std::nullopt;
    }
    for (const UnderWay &run : at->second) {
        if (run.thread == PyThreadState_Get()) {
            return std::nullopt;
        }
    }
    return at->second.front().gates;
}

namespace {

// Whether `key` names one of `names` (a set of exact str): only a str does,
// a subclass through an exact copy of its text (its own hash and equality
// never run). Text that UTF-8 cannot encode is in no such set.
Maybe<bool> names_hold(PyObject *names, PyObject *key)
{
    if (!PyUnicode_Check(key)) {
        return false;
    }
    if (PyUnicode_CheckExact(key)) {
        return predicate(PySet_Contains(names, key));
    }
    Ref exact = Ref::steal(PyUnicode_FromObject(key));
    return exact ? predicate(PySet_Contains(names, exact.get())) : Maybe<bool>(error);
}

Status append(PyObject *list, PyObject *item)
{
    return check(PyList_Append(list, item));
}

// The keys of `kwargs`, in order, that `names` does (`wanted`) or does not
// hold. The test runs no Python code for a str key, the only kind a set of
// exact str can hold, so the dict is walked in place. `scalars` as
// `collect_keys_if` takes it.
Status collect_keys(PyObject *kwargs, PyObject *names, bool wanted, PyObject *out, bool *scalars = nullptr)
{
    return construct::collect_keys_if(
        kwargs, out,
        [&](PyObject *key) -> Maybe<bool> {
            const Maybe<bool> held = names_hold(names, key);
            return held ? Maybe<bool>(*held == wanted) : held;
        },
        scalars);
}

// The open plan's verdict on every key, read from its constant-key index;
// nothing when a key is not text UTF-8 can encode (the schema's `resolve`
// then decides). Runs no Python code. `scalars` as `collect_keys_if` takes it.
Maybe<std::optional<Ref>> unexpected_by_plan(const typing::schema::OpenSchemaPlan &plan, PyObject *kwargs,
                                             bool &scalars)
{
    Ref out = Ref::steal(PyList_New(0));
    if (!out) {
        return error;
    }
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key) || !utf8_or_none(key)) {
            return std::optional<Ref>();
        }
        if (!typing::funnel::is_scalar_value(value)) {
            scalars = false;
        }
        std::size_t at = 0;
        const bool unexpected = typing::schema::index_lookup(plan.const_index, key, &at)
                                    ? !plan.const_init[at]
                                    : !plan.wildcard_init;
        if (unexpected && failed(append(out.get(), key))) {
            return error;
        }
    }
    return std::optional<Ref>(std::move(out));
}

// `fields_schema.resolve(keys)[1]`, as a list.
Ref unexpected_by_resolve(PyObject *fields_schema, PyObject *kwargs)
{
    Ref keys = Ref::steal(PyDict_Keys(kwargs));
    Ref resolved = keys ? call_method(fields_schema, interned<"resolve">(), keys.get()) : Ref();
    Ref one = resolved ? new_int(1) : Ref();
    Ref unmatched = one ? Ref::steal(PyObject_GetItem(resolved.get(), one.get())) : Ref();
    return unmatched ? Ref::steal(PySequence_List(unmatched.get())) : Ref();
}

// The unexpected keywords. With init names they decide alone; otherwise the
// schema's open plan or its `resolve` decides, and a keyword naming a
// non-symbolic field is unexpected too, listed last. `scalars` says whether
// the walk found every value a scalar (false when it did not look).
Ref classify_kwargs(const CtorMeta &m, PyObject *kwargs, bool &scalars)
{
    const CtorMeta::Refs &r = m.refs;
    scalars = true;
    if (r.init_names) {
        Ref out = Ref::steal(PyList_New(0));
        return out && !failed(collect_keys(kwargs, r.init_names.get(), false, out.get(), &scalars))
                   ? std::move(out)
                   : Ref();
    }
    Ref out;
    PyObject *schema = r.fields_schema.get();
    if (typing::schema::is_schema(schema)) {
        SharedBorrow hold(typing::schema::state(schema).borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        if (const typing::schema::OpenSchemaPlan *plan = typing::schema::state(schema).caches().plan.get()) {
            Maybe<std::optional<Ref>> by_plan = unexpected_by_plan(*plan, kwargs, scalars);
            if (!by_plan) {
                return error;
            }
            if (*by_plan) {
                out = std::move(**by_plan);
            }
        }
    }
    if (!out) {
        scalars = false;
        out = unexpected_by_resolve(schema, kwargs);
        if (!out) {
            return error;
        }
    }
    PyObject *non_symbolic = r.non_symbolic_names.get();
    if (PySet_GET_SIZE(non_symbolic) == 0) {
        return out;
    }
    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out.get()); ++i) {
        PyObject *key = PyList_GET_ITEM(out.get(), i);
        const Maybe<bool> held = names_hold(non_symbolic, key);
        if (!held || (!*held && failed(append(kept.get(), key)))) {
            return error;
        }
    }
    return failed(collect_keys(kwargs, non_symbolic, true, kept.get())) ? Ref() : std::move(kept);
}

// The first keyword reserved as the alias of a field refuses the construction.
Status check_aliases(PyObject *cls, PyObject *alias_names, PyObject *kwargs)
{
    Ref text;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            continue;
        }
        Ref candidate = construct::lossy_text(key);
        if (!candidate) {
            return error;
        }
        const Maybe<bool> reserved = predicate(PySet_Contains(alias_names, candidate.get()));
        if (!reserved) {
            return error;
        }
        if (*reserved) {
            text = std::move(candidate);
            break;
        }
    }
    if (!text) {
        return Status::ok;
    }
    Ref maps = attr<"_sym_alias_maps">(cls);
    Ref zero = maps ? new_int(0) : Ref();
    Ref aliases = zero ? Ref::steal(PyObject_GetItem(maps.get(), zero.get())) : Ref();
    Ref field = aliases ? Ref::steal(PyObject_GetItem(aliases.get(), text.get())) : Ref();
    return field ? construct::reserved_alias_error(cls, text.get(), field.get()) : error;
}

using construct::check_missing;
using construct::require_schema;

// The schema fill: the whole keyword dict validated by the schema driver.
// The driver's own flag says whether every value is a scalar; adoption is
// needed when the class is symbolic and some value knows its place in a tree.
// The nodes the driver builds screen what they take with `screen` (may be
// nullptr).
Maybe<Filled> schema_fill(PyObject *cls, const CtorMeta &m, PyObject *kwargs, PyObject *root_path,
                          bool allow_partial, bool effective_partial, const CloneContext &clone,
                          const containers::adopt::FillScreen *screen)
{
    const CtorMeta::Refs &r = m.refs;
    PyObject *schema = r.fields_schema.get();
    if (failed(require_schema(schema))) {
        return error;
    }
    const bool report_missing = !effective_partial;
    if (report_missing && !r.init_names) {
        if (failed(require_schema(r.class_schema.get())) ||
            failed(check_missing(cls, r.class_schema.get(), kwargs))) {
            return error;
        }
    }
    Ref flag = new_bool(allow_partial);
    Ref transform =
        Ref::steal(PyObject_CallOneArg(nodes::object_bridge::get().symbolic_transform_fn, flag.get()));
    if (!transform) {
        return error;
    }
    Maybe<typing::schema::Valued> valued = [&]() -> Maybe<typing::schema::Valued> {
        std::optional<containers::adopt::FillScreen::For> screening;
        if (screen != nullptr) {
            screening.emplace(*screen, transform.get());
        }
        SharedBorrow hold(typing::schema::state(schema).borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        return typing::schema::validate_fields_native(schema, kwargs, effective_partial, transform.get(),
                                                      root_path, clone.active, m.has_attrs_builder);
    }();
    if (!valued) {
        return error;
    }
    if (report_missing && r.init_names && failed(check_missing(cls, schema, kwargs))) {
        return error;
    }
    Ref dict = std::move(valued->value);
    if (!PyDict_Check(dict.get())) {
        return raise_not_instance(dict.get(), "dict");
    }
    Filled out{std::move(dict), true, valued->scalar, false};
    if (m.sym) {
        Ref values = Ref::steal(PyDict_Values(out.dict.get()));
        if (!values) {
            return error;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
            const Maybe<bool> aware = nodes::markers::is_topology_aware(PyList_GET_ITEM(values.get(), i));
            if (!aware) {
                return error;
            }
            if (*aware) {
                out.all_plain = false;
                out.adopt = true;
                break;
            }
        }
    }
    return out;
}

// The node state the reset of a construction replaced (`was`) and what it
// stored (`now`): a construction again that is refused takes the reset back.
struct Reset {
    nodes::SymNode was;
    nodes::SymNode now;
    // The former field dict's stamp at the reset: a write into it since shows.
    std::optional<std::uint64_t> fields_stamp;
};

// Steps before the fill: the node reset, the origin, the cooperative init.
// The former field dict stays in place while the fill runs Python code, so
// that other threads see the object as it was until the new field dict
// replaces it in one step; `former` receives it. `path` receives the place
// the reset left (a node that names a parent keeps its own; any other takes
// `root_path`), under which the children go. `reset` receives the node
// state the reset replaced and the one it stored.
Status begin(PyObject *self, const CtorMeta &m, PyObject *root_path, bool explicit_init, bool allow_partial,
             Ref &former, Ref &path, bool &screens, Reset &reset)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    ObjectFields &f = SymObject::fields(self);
    {
        nodes::SymNode::Released released;
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        if (f.sym_dict) {
            under_way[self].push_back({PyThreadState_Get(), {f.node.sealed, f.node.accessor_writable}});
        }
        reset.was = nodes::SymNode::copy_of(f.node);
        screens = nodes::SymNode::reset_for_construct(f.node,
                                                      Ref::borrow(root_path ? root_path : br.empty_key_path),
                                                      allow_partial, m.attr_write, false, released);
        path = Ref::borrow(f.node.path.get());
        former = Ref::borrow(f.sym_dict.get());
        if (former) {
            reset.fields_stamp = dict_stamp(former.get());
        }
        released.add(std::move(f.node.origin));
        reset.now = nodes::SymNode::copy_of(f.node);
    }
    if (flags::origin_tracking_on()) {
        PyObject *args[] = {Py_None, interned<"__init__">()};
        Ref origin = Ref::steal(PyObject_Vectorcall(br.origin_cls, args, 2, nullptr));
        if (!origin) {
            return error;
        }
        reset.now.origin = Ref::borrow(origin.get());
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        std::swap(origin, f.node.origin);
    }
    if (!explicit_init && m.needs_cooperative_init) {
        PyObject *args[] = {self, Py_True};
        Ref done = Ref::steal(PyObject_Vectorcall(br.cooperative_init, args, 2, nullptr));
        if (!done) {
            return error;
        }
    }
    return Status::ok;
}

// Whether the reset to come constructs the object again, as `SymNode::reset_for_construct` tells it.
bool constructs_again(PyObject *self)
{
    ObjectFields &f = SymObject::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.node.constructed || f.node.names_parent();
}

bool names_parent(PyObject *self)
{
    ObjectFields &f = SymObject::fields(self);
    SharedBorrow hold(f.borrow, OnConflict::Panic);
    return f.node.names_parent();
}

// `cls.on_sym_preinit(kwargs)`, which must answer a dict.
Ref preinit(PyObject *cls, PyObject *kwargs)
{
    Ref r = call_method(cls, interned<"on_sym_preinit">(), kwargs);
    if (!r || PyDict_Check(r.get())) {
        return r;
    }
    Ref text = repr_of(r.get());
    return text ? raise_format(PyExc_TypeError,
                               "`on_sym_preinit` must return a dict of init kwargs. Encountered: %U.",
                               text.get())
                : Ref();
}

// Steps after the store: the non-symbolic fields, the hooks, the seal.
Status finish(PyObject *self, const CtorMeta &m, bool all_scalar, bool sealed, const CloneContext &clone)
{
    if (m.has_non_symbolic_fields &&
        failed(construct::non_symbolic_fields(self, m.refs.non_symbolic_fields.get(), clone))) {
        return error;
    }
    if (failed(run_construct_hooks(self, m.post_init_overridden, m.bound_overridden, m.ready_overridden,
                                   m.validate_overridden && !clone.active, all_scalar))) {
        return error;
    }
    if (sealed && !call_method(self, interned<"sym_seal">(), Py_True)) {
        return error;
    }
    return Status::ok;
}

// A construction refused before its store. One that constructs the object
// again takes its reset back: the object keeps the field dict it held (with
// what other code wrote into it meanwhile) and each fact of its node state
// the reset changed goes back, while it still holds what the reset stored
// (a seal that landed meanwhile stays, having walked that field dict). Only
// while nothing was placed under the reset: a field dict written since (by
// code the construction ran, or another thread) holds members under the
// reset's path and flags, so the object keeps the reset, as Python code
// left it; a seal this thread stored since (`seal_stored`, were it the very
// flag the reset left) stays with the members it walked. A first
// construction leaves the object blank, as the reset left it: a field dict
// it held without having been constructed (`former`) is taken out, its
// members handed to `leavers`, and a seal that landed since the reset is
// taken back with it (a blank object refuses a seal). A field dict another
// construction stored meanwhile stays. The error in flight is kept.
void refused_before_store(PyObject *self, PyObject *former, bool again, bool seal_stored, Reset &reset,
                          containers::write::Leavers &leavers, UnderWayScope &run)
{
    Ref taken;
    nodes::SymNode::Released released;
    {
        ObjectFields &f = SymObject::fields(self);
        ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
        if (again) {
            const bool written = f.sym_dict.get() != former ||
                                 (former != nullptr && !same_stamp(reset.fields_stamp, dict_stamp(former)));
            if (seal_stored) {
                reset.was.sealed = reset.now.sealed;
            }
            if (!written) {
                nodes::SymNode::take_back(f.node, reset.was, reset.now, released);
            }
        }
        else if (f.sym_dict.get() == former) {
            taken = std::move(f.sym_dict);
            f.node.sealed = false;
        }
        run.end();
    }
    if (taken) {
        leavers.add_all(taken.get());
    }
}

// After the store: children adopted under `place`, the object's path when
// the construction began, follow the object's path when a re-path landed
// since.
Status follow_moved_place(PyObject *self, PyObject *place)
{
    Ref dict;
    {
        ObjectFields &f = SymObject::fields(self);
        SharedBorrow hold(f.borrow, OnConflict::Panic);
        if (f.node.path.get() == place || !f.sym_dict) {
            return Status::ok;
        }
        dict = Ref::steal(PyDict_Items(f.sym_dict.get()));
    }
    if (!dict) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(dict.get()); ++i) {
        PyObject *item = PyList_GET_ITEM(dict.get(), i);
        if (failed(SymObject::follow_moved_path(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1),
                                                place))) {
            return error;
        }
    }
    return Status::ok;
}

// The steps up to the store of the new field dict: the reset, the hooks
// before the fill, the keyword screening, the fill, the cycle screen and the
// adoption. `former` receives the field dict the object held at the reset;
// `all_scalar` whether the fill made only scalars; `sealed_meanwhile`
// whether a seal landed between the reset and the store.
Status store_steps(PyObject *self, const CtorMeta &m, PyObject *cls, PyObject *given_path, bool explicit_init,
                   PyObject *kwargs, bool allow_partial, const CloneContext &clone,
                   containers::write::Leavers &leavers, Ref &former, bool &all_scalar, bool &sealed_meanwhile,
                   UnderWayScope &run, bool &again, Reset &reset)
{
    Ref place;
    if (failed(begin(self, m, given_path, explicit_init, allow_partial, former, place, again, reset))) {
        return error;
    }
    const bool screens = again;
    PyObject *root_path = place.get();
    Ref args = kwargs ? Ref::borrow(kwargs) : Ref::steal(PyDict_New());
    if (!args) {
        return error;
    }
    if (!clone.active && m.preinit_overridden) {
        args = preinit(cls, args.get());
        if (!args) {
            return error;
        }
    }
    // Whether every keyword value is a scalar, read by the walk that
    // classifies them, and relied on only while no Python code ran since.
    bool scalars = false;
    Ref unexpected = classify_kwargs(m, args.get(), scalars);
    if (!unexpected) {
        return error;
    }
    if (PyList_GET_SIZE(unexpected.get()) > 0) {
        scalars = false;
        if (failed(construct::screen_unexpected_kwargs(cls, args.get(), unexpected.get()))) {
            return error;
        }
    }
    if (!m.refs.init_names && m.refs.alias_names) {
        scalars = false;
        if (failed(check_aliases(cls, m.refs.alias_names.get(), args.get()))) {
            return error;
        }
    }
    const bool effective_partial = flags::override_of(flags::ALLOW_PARTIAL).value_or(allow_partial);
    // Live containers that validation bound are unbound again when a later
    // step refuses the construction, up to the store: from there on the
    // object keeps its members, and they keep their bindings.
    //
    // The nodes the fill builds take nothing the screen would refuse. Up to
    // the store, a refusal lets go of the free values the object or those
    // nodes adopted: the object keeps no field dict, those nodes are dropped.
    containers::write::Taken taken;
    const containers::adopt::FillScreen fill_screen(self, nullptr, &taken);
    const containers::adopt::FillScreen *screen = m.sym ? &fill_screen : nullptr;
    const Status stored = undo::within_scope([&]() -> Status {
        // Adoption's clone of a value held elsewhere is made before the fill,
        // whose validation would otherwise bind and fill the other tree's node.
        if (m.sym && !scalars) {
            containers::adopt::ConstructionScreen ancestors(self, nullptr, root_path);
            args = containers::adopt::clone_held_items(args.get(), nullptr, root_path, self, &ancestors);
            if (!args) {
                return error;
            }
        }
        std::optional<Filled> filled;
        if (m.refs.compiled_fields && !effective_partial) {
            Maybe<std::optional<Filled>> compiled =
                try_compiled_fill(self, m, args.get(), root_path, allow_partial, screen);
            if (!compiled) {
                return error;
            }
            filled = std::move(*compiled);
        }
        if (!filled) {
            Maybe<Filled> validated =
                schema_fill(cls, m, args.get(), root_path, allow_partial, effective_partial, clone, screen);
            if (!validated) {
                return error;
            }
            filled = std::move(*validated);
        }
        // What the fill stores is known only now: the values a hook dropped,
        // a class ignored or a transform replaced are not. A first
        // construction screens too once the fill gave the object a parent
        // (a node it built that took the object as a member).
        if (m.sym && (screens || names_parent(self)) &&
            failed(containers::adopt::ConstructionScreen(self, nullptr, root_path)
                       .check_items(filled->dict.get()))) {
            return error;
        }
        if (filled->adopt && failed(adopt_children_inline(self, filled->dict.get(), m.sym, taken))) {
            return error;
        }
        all_scalar = filled->all_scalar;
        // No Python code from the adoption to the swap: other threads see
        // the former field dict, with what they wrote into it, or this one.
        // A seal that landed since the reset walked the former field dict
        // only: it is taken back here and made again once the construction
        // ended, as if it came after it (the construction's own hooks write
        // into the object they build).
        {
            ObjectFields &f = SymObject::fields(self);
            ExclusiveBorrow hold(f.borrow, OnConflict::Panic);
            std::swap(filled->dict, f.sym_dict);
            sealed_meanwhile = std::exchange(f.node.sealed, false);
            run.end();
        }
        // What it replaces (the former field dict, or one a nested
        // construction stored meanwhile) hands its members to `leavers`.
        if (filled->dict) {
            leavers.add_all(filled->dict.get());
        }
        return Status::ok;
    });
    if (failed(taken.settle(stored, [] { return nodes::object_bridge::get().keypath_cls; }))) {
        return error;
    }
    return follow_moved_place(self, root_path);
}

Status construct_steps(PyObject *self, const CtorMeta &m, PyObject *cls, bool seal, PyObject *given_path,
                       bool explicit_init, PyObject *kwargs, bool allow_partial, const CloneContext &clone,
                       containers::write::Leavers &leavers)
{
    Ref former;
    bool all_scalar = false, sealed_meanwhile = false, again = false;
    Reset reset;
    UnderWayScope run(self);
    // What code a construction again runs stores into the object's node state.
    std::optional<kernel::record_cells::CellWatch> watch;
    kernel::record_cells::CellWatch::Marks at_reset{};
    if (constructs_again(self)) {
        watch.emplace(self);
        at_reset = watch->marks();
    }
    if (failed(store_steps(self, m, cls, given_path, explicit_init, kwargs, allow_partial, clone, leavers,
                           former, all_scalar, sealed_meanwhile, run, again, reset))) {
        refused_before_store(self, former.get(), again, watch && watch->seal_stored_since(at_reset), reset,
                             leavers, run);
        return error;
    }
    return finish(self, m, all_scalar, seal || sealed_meanwhile, clone);
}

}  // namespace

Status SymObject::construct_impl(PyObject *self, std::optional<bool> sealed, PyObject *root_path,
                                 bool explicit_init, PyObject *kwargs, bool allow_partial,
                                 const CloneContext &clone)
{
    (void)nodes::object_bridge::get();
    RecursionGuard depth(construct::CONSTRUCTING);
    if (depth.failed()) {
        return error;
    }
    PyObject *cls = type_of(self);
    Ref meta = ctor_meta(cls);
    if (!meta) {
        return error;
    }
    // Held for the whole construction: its tables and compiled list are read in place.
    MetaRead read(std::move(meta));
    const CtorMeta &m = *read;
    const bool seal = sealed.value_or(m.frozen);
    containers::write::Leavers leavers;
    const Status built =
        construct_steps(self, m, cls, seal, root_path, explicit_init, kwargs, allow_partial, clone, leavers);
    if (leavers.empty()) {
        return built;
    }
    Ref now = SymObject::inline_storage(self);
    return leavers.detach(now.get(), self, nodes::object_bridge::get().keypath_cls);
}

Status SymObject::init(PyObject *obj, std::optional<bool> sealed, PyObject *root_path, bool explicit_init,
                       PyObject *kwargs)
{
    const Maybe<bool> allow_partial =
        construct::pop_allow_partial(kwargs, construct::PartialRefusal::ObjectMessage);
    return allow_partial
               ? construct_impl(obj, sealed, root_path, explicit_init, kwargs, *allow_partial, CloneContext{})
               : Status::error;
}

namespace {

const Signature INIT_SIG{"SymObject.__init__",
                         {kwopt("sealed"), kwopt("root_path"), kwopt("explicit_init")},
                         {.var_kwargs = true, .method = true}};

// The option under `name`, taken out of the keywords (nullptr: absent).
Maybe<Ref> take_option(PyObject *kwargs, PyObject *name)
{
    return kwargs != nullptr ? pop_kw(kwargs, name) : Maybe<Ref>(Ref());
}

// `SymObject.__init__(self, *, sealed=None, root_path=None,
// explicit_init=False, **kwargs)`. The interpreter hands the slot a keyword
// dict of its own, so the options are taken out of it in place.
Status init_slot(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (PyTuple_GET_SIZE(args) != 0) {
        // No positional parameter: the binder refuses with Python's own message.
        Bound b;
        (void)INIT_SIG.bind_tuple(args, kwargs, b);
        return error;
    }
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) == 0) {
        kwargs = nullptr;
    }
    Maybe<Ref> sealed_arg = take_option(kwargs, interned<"sealed">());
    Maybe<Ref> root_path = sealed_arg ? take_option(kwargs, interned<"root_path">()) : Maybe<Ref>(error);
    Maybe<Ref> explicit_arg =
        root_path ? take_option(kwargs, interned<"explicit_init">()) : Maybe<Ref>(error);
    if (!explicit_arg) {
        return error;
    }
    const Maybe<std::optional<bool>> sealed = opt_bool_arg("sealed", sealed_arg->get(), ArgCause::Conversion);
    const Maybe<bool> explicit_init =
        sealed ? bool_arg("explicit_init", explicit_arg->get(), false, ArgCause::Conversion)
               : Maybe<bool>(error);
    if (!explicit_init) {
        return error;
    }
    PyObject *path = null_if_none(root_path->get());
    return SymObject::init(self, *sealed, path, *explicit_init, kwargs);
}

}  // namespace

int construct_slot(PyObject *self, PyObject *args, PyObject *kwargs)
{
    return guard_int([&] { return init_slot(self, args, kwargs); });
}

Maybe<Ref> pop_kw(PyObject *dict, PyObject *key)
{
    PyObject *found = nullptr;
    if (PyDict_Pop(dict, key, &found) < 0) {
        return error;
    }
    return Ref::steal(found);
}

bool lacks_interned_names(PyObject *dict, std::initializer_list<PyObject *> names) noexcept
{
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key) || PyUnicode_CHECK_INTERNED(key) == SSTATE_NOT_INTERNED) {
            return false;
        }
        for (PyObject *name : names) {
            if (key == name) {
                return false;
            }
        }
    }
    return true;
}

Status defer_positional_to_python_init(PyObject *obj, PyObject *args, PyObject *kwargs, const char *label)
{
    if (args == nullptr) {
        return Status::ok;
    }
    if (!PyTuple_Check(args)) {
        return raise_not_instance(args, "tuple");
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 0) {
        return Status::ok;
    }
    Ref init = attr<"__init__">(type_of(obj));
    if (!init) {
        return error;
    }
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
        return raise_not_instance(kwargs, "dict");
    }
    Ref call_args = Ref::steal(PyTuple_New(n + 1));
    if (!call_args) {
        return error;
    }
    PyTuple_SET_ITEM(call_args.get(), 0, Py_NewRef(obj));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(call_args.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    if (!Ref::steal(PyObject_Call(init.get(), call_args.get(), kwargs))) {
        return error;
    }
    const std::string text = std::string(label) +
                             ": positional `__init__` returned without raising \u2014 the keyword-only "
                             "construct invariant was violated";
    return raise(PyExc_RuntimeError, text.c_str());
}

namespace construct {

Maybe<std::optional<bool>> slot_option(PyObject *value, bool none_is_unset)
{
    if (value == nullptr || (none_is_unset && value == Py_None)) {
        return std::optional<bool>();
    }
    Maybe<bool> b = to_bool(value);
    return b ? Maybe<std::optional<bool>>(std::optional<bool>(*b)) : Maybe<std::optional<bool>>(error);
}

Maybe<std::optional<bool>> pop_slot_option(PyObject *kwargs, PyObject *name, bool none_is_unset)
{
    const Maybe<Ref> value = pop_kw(kwargs, name);
    if (!value) {
        return error;
    }
    return slot_option(value->get(), none_is_unset);
}

Maybe<bool> pop_allow_partial(PyObject *kwargs, PartialRefusal refusal)
{
    if (kwargs == nullptr) {
        return false;
    }
    const Maybe<Ref> value = pop_kw(kwargs, interned<"allow_partial">());
    if (!value || !*value) {
        return value ? Maybe<bool>(false) : Maybe<bool>(error);
    }
    if (!PyBool_Check(value->get())) {
        if (refusal == PartialRefusal::BareConversion) {
            return raise_not_instance(value->get(), "bool");
        }
        return raise_format(PyExc_TypeError,
                            "Expect bool type for argument 'allow_partial' in symbolic.Object.__init__ but "
                            "encountered %S.",
                            value->get());
    }
    return value->get() == Py_True;
}

Status require_schema(PyObject *schema)
{
    return typing::schema::is_schema(schema) ? Status::ok : Status(raise_not_instance(schema, "Schema"));
}

Status check_missing(PyObject *cls, PyObject *schema, PyObject *kwargs)
{
    Ref names;
    {
        SharedBorrow hold(typing::schema::state(schema).borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        names = typing::schema::missing_required_keys(schema, kwargs);
    }
    if (!names) {
        return error;
    }
    return PyList_GET_SIZE(names.get()) == 0 ? Status::ok : Status(missing_args_error(cls, names.get()));
}

Status non_symbolic_fields(PyObject *self, PyObject *fields, const CloneContext &clone)
{
    const nodes::object_bridge::ObjectBridge &br = nodes::object_bridge::get();
    Ref done;
    if (clone.active) {
        PyObject *args[] = {self, clone.src, py_bool(clone.deep), clone.memo};
        done = Ref::steal(PyObject_Vectorcall(br.clone_non_symbolic_fields, args, 4, nullptr));
    }
    else {
        PyObject *args[] = {self, fields};
        done = Ref::steal(PyObject_Vectorcall(br.seed_non_symbolic_fields, args, 2, nullptr));
    }
    return done ? Status::ok : Status::error;
}

}  // namespace construct

namespace {

using construct::pop_slot_option;

// Raises what the host's `prepare_construct_error` makes of the error set.
Error raise_prepared_construct_error()
{
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref prepared =
        Ref::steal(PyObject_CallOneArg(nodes::object_bridge::get().prepare_construct_error, exc.get()));
    return prepared ? raise_object(prepared.get()) : error;
}

}  // namespace

Status object_tp_init_body(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    if (!SymObject::check(obj)) {
        return raise_not_instance(obj, "SymObject");
    }
    if (failed(defer_positional_to_python_init(obj, args, kwargs, "native tp_init"))) {
        return error;
    }
    Status built = Status::ok;
    if (kwargs == nullptr) {
        built = SymObject::construct_impl(obj, std::nullopt, nullptr, false, nullptr, false, CloneContext{});
    }
    else {
        if (!PyDict_Check(kwargs)) {
            return raise_not_instance(kwargs, "dict");
        }
        // Each taken out and converted in turn: a failed conversion leaves the later ones in place.
        const Maybe<std::optional<bool>> sealed = pop_slot_option(kwargs, interned<"sealed">(), true);
        if (!sealed) {
            return error;
        }
        const Maybe<Ref> root_path = pop_kw(kwargs, interned<"root_path">());
        if (!root_path) {
            return error;
        }
        const Maybe<std::optional<bool>> explicit_init =
            pop_slot_option(kwargs, interned<"explicit_init">(), false);
        if (!explicit_init) {
            return error;
        }
        PyObject *path = null_if_none(root_path->get());
        built = SymObject::init(obj, *sealed, path, explicit_init->value_or(false), kwargs);
    }
    return failed(built) ? Status(raise_prepared_construct_error()) : Status::ok;
}

}  // namespace norv::objects
