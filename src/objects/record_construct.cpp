// Construction of records: the core that turns keywords into validated field
// cells, the native record `tp_init` that seeds the node, runs the core and
// adopts the children, and the tail both share with the clone construction.
// The class attributes are read through the records' class reads: a plain
// value is remembered while the class's version tag stays the same.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/boundary.hpp"
#include "core/dict_keys.hpp"
#include "core/names.hpp"
#include "core/recursion.hpp"
#include "core/truth.hpp"
#include "core/undo.hpp"
#include "scopes/flags.hpp"
#include "kernel/layout.hpp"
#include "kernel/record_cells.hpp"
#include "nodes/object_bridge.hpp"
#include "objects/construct.hpp"
#include "objects/record_object.hpp"
#include "objects/sym_object.hpp"
#include "nodes/class_reads.hpp"
#include "containers/adopt.hpp"
#include "containers/write.hpp"
#include "objects/object_topology.hpp"
#include "typing/schema/drivers.hpp"
#include "typing/schema/schema.hpp"
#include "typing/value_specs/services.hpp"
#include "typing/field/field_meta.hpp"

namespace norv::objects {

namespace {

using nodes::ClassReads;

// `cls.<name>`.
Ref class_read(PyObject *cls, nodes::ClassReads::Name name)
{
    return nodes::record_class_reads().read_class(reinterpret_cast<PyTypeObject *>(cls), name);
}

Maybe<std::string_view> utf8_of(PyObject *text)
{
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        return error;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// Whether the str `key` names one of `names` (a list or tuple of str),
// compared by UTF-8 bytes; no key code runs. Text UTF-8 cannot encode is the
// encoder's error.
Maybe<bool> names_hold(PyObject *names, PyObject *key)
{
    // The interpreter's keyword names are interned, and so mostly are the
    // field names: the same object is the same text. Only over ASCII names,
    // whose encoding cannot fail, so no error the byte walk would meet first
    // is skipped.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        PyObject *name = PySequence_Fast_GET_ITEM(names, i);
        if (!PyUnicode_IS_ASCII(name)) {
            break;
        }
        if (name == key) {
            return true;
        }
    }
    const Maybe<std::string_view> text = utf8_of(key);
    if (!text) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        const Maybe<std::string_view> name = utf8_of(PySequence_Fast_GET_ITEM(names, i));
        if (!name) {
            return error;
        }
        if (*name == *text) {
            return true;
        }
    }
    return false;
}

// The keys of `kwargs`, in order, that name none of `names`.
Ref unexpected_keys(PyObject *kwargs, PyObject *names)
{
    Ref out = Ref::steal(PyList_New(0));
    if (!out || failed(construct::collect_keys_if(kwargs, out.get(), [&](PyObject *key) -> Maybe<bool> {
            const Maybe<bool> named = PyUnicode_Check(key) ? names_hold(names, key) : Maybe<bool>(false);
            return named ? Maybe<bool>(!*named) : named;
        }))) {
        return error;
    }
    return out;
}

// A class whose init fields are all plain forms no child or error paths.
Maybe<bool> no_symbolic_fields(PyObject *cls)
{
    Ref names = class_read(cls, nodes::ClassReads::SlotSymbolicFieldNames);
    Ref seq = names ? to_str_sequence(names.get()) : Ref();
    if (!seq) {
        return failed(discard_ordinary_error()) ? Maybe<bool>(error) : Maybe<bool>(false);
    }
    return PySequence_Fast_GET_SIZE(seq.get()) == 0;
}

// What lets the missing check be read off the validated values. Validation
// stores a value for every constant field it finds in the keywords or that
// has a default, and skips a required one it does not find; the check looks
// the required ones up again. The two lookups agree when neither runs code
// (exact str on both sides) and nothing changed between them: the keyword
// dict is the construction's own, and no field's record was replaced
// (records are only replaced by an invalidation, which bumps a generation
// that never decreases, so equal sums mean equal generations).
class MissingProof {
public:
    // Taken before validation, under the schema's shared borrow.
    MissingProof(const typing::schema::SchemaMeta &m, PyObject *kwargs, bool kwargs_owned) noexcept
    {
        if (m.has_nonconst_keys || !kwargs_owned || !exact_str_keys(kwargs)) {
            return;
        }
        const std::optional<std::uint64_t> sum = generations(m);
        valid_ = sum.has_value();
        generations_ = sum.value_or(0);
    }

    // Whether validation, which stored `stored` values, left no required
    // field missing; false when that cannot be told without the check.
    bool nothing_missing(const typing::schema::SchemaMeta &m, std::size_t stored) const noexcept
    {
        if (!valid_ || stored != m.const_fields.size()) {
            return false;
        }
        const std::optional<std::uint64_t> sum = generations(m);
        if (!sum || *sum != generations_) {
            return false;
        }
        for (const Ref &f : m.const_fields) {
            const typing::MetaPtr &meta = typing::field::meta_cell(f.get()).meta;
            if (!meta || !PyUnicode_CheckExact(meta->key.get())) {
                return false;
            }
        }
        return true;
    }

private:
    // The sum of the fields' record generations; nothing when a field is no native Field.
    static std::optional<std::uint64_t> generations(const typing::schema::SchemaMeta &m) noexcept
    {
        std::uint64_t sum = 0;
        for (const Ref &f : m.const_fields) {
            if (!typing::field::is_field(f.get())) {
                return std::nullopt;
            }
            sum += typing::field::meta_cell(f.get()).generation;
        }
        return sum;
    }

    bool valid_ = false;
    std::uint64_t generations_ = 0;
};

// The validated values of an all-constant schema, in schema order, as the
// validation's dict would hold them.
class ValueRun final : public typing::schema::FieldSink {
public:
    explicit ValueRun(std::size_t fields) { pairs_.reserve(fields); }

    Status put(PyObject *key, Ref value) override
    {
        pairs_.emplace_back(Ref::borrow(key), std::move(value));
        return Status::ok;
    }

    std::size_t size() const noexcept { return pairs_.size(); }

    Status screen(containers::adopt::ConstructionScreen &cycles) const
    {
        for (const auto &[key, value] : pairs_) {
            if (failed(cycles.check(key.get(), value.get()))) {
                return error;
            }
        }
        return Status::ok;
    }

    // Writes the cells of `names` as `record_write_fields` would write the
    // dict: matched here by text when every name and key is an exact str (no
    // lookup could run code; the last of equal keys wins, as in the dict),
    // else through the dict itself.
    Status write(PyObject *inst, PyObject *names, containers::write::Leavers &dropped) const
    {
        if (!exact_str(names)) {
            Ref dict = Ref::steal(PyDict_New());
            if (!dict) {
                return error;
            }
            for (const auto &[key, value] : pairs_) {
                if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
                    return error;
                }
            }
            return record_write_fields(inst, names, dict.get(), &dropped);
        }
        auto value_of = [](void *run, PyObject *name) noexcept -> PyObject * {
            const auto &pairs = static_cast<const ValueRun *>(run)->pairs_;
            for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
                PyObject *key = it->first.get();
                if (key == name ||
                    (PyObject_Hash(key) == PyObject_Hash(name) && PyUnicode_Compare(key, name) == 0)) {
                    return it->second.get();
                }
            }
            return nullptr;
        };
        if (failed(kernel::record_cells::write_record_slots_by(inst, names, value_of,
                                                               const_cast<ValueRun *>(this)))) {
            return error;
        }
        return record_drop_kept_view(inst, &dropped);
    }

private:
    bool exact_str(PyObject *names) const noexcept
    {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
            if (!PyUnicode_CheckExact(PySequence_Fast_GET_ITEM(names, i))) {
                return false;
            }
        }
        for (const auto &pair : pairs_) {
            if (!PyUnicode_CheckExact(pair.first.get())) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::pair<Ref, Ref>> pairs_;
};

Error refuse_foreign(PyObject *inst)
{
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(inst)));
    return name ? raise_format(PyExc_TypeError, "'%U' object is not an inline-slot Record", name.get())
                : error;
}

// `cls.<name>` as a list or tuple of str.
Ref name_sequence(PyObject *cls, nodes::ClassReads::Name name)
{
    Ref names = class_read(cls, name);
    return names ? to_str_sequence(names.get()) : Ref();
}

Error explicit_init_error(PyObject *cls)
{
    Ref name = nodes::class_name_text(cls);
    return name ? raise_format(PyExc_NotImplementedError,
                               "%U: `slots=True` does not yet support `explicit_init` (a cooperative "
                               "`super().__init__()` co-base under multiple inheritance).",
                               name.get())
                : error;
}

// ---- the module function --------------------------------------------------------------------

const Signature CONSTRUCT_SIG{"_slot_record_construct",
                              {arg("inst"), arg("field_names"), opt("kwargs"), opt("allow_partial"),
                               opt("child_transform"), opt("root_path")}};

Ref slot_record_construct(PyObject *, FastArgs a)
{
    RecursionGuard depth(construct::CONSTRUCTING);
    if (depth.failed()) {
        return error;
    }
    Bound b;
    if (failed(CONSTRUCT_SIG.bind(a, b))) {
        return error;
    }
    Ref names = convert_arg("field_names", [&] { return to_str_list(b[1]); });
    if (!names) {
        return error;
    }
    PyObject *kwargs = b.null_if_none(2);
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
        return convert_arg("kwargs", [&] { return Ref(raise_not_instance(kwargs, "dict")); });
    }
    const Maybe<bool> allow_partial = bool_arg("allow_partial", b[3], false, ArgCause::Conversion);
    // Ended before anything is written: its own error then leaves this construction untouched.
    if (!allow_partial || failed(record_end_pending_hand_over())) {
        return error;
    }
    // The driver's seeding of this record, taken back when the construction refuses.
    std::optional<SeededCells> seeded = record_take_seeding(b[0]);
    const SeedingWatch watch(b[0], seeded && seeded->again());
    // A live value bound before a later field refused is unbound again.
    containers::write::Leavers leavers;
    Ref former;
    const Status built = undo::within_scope([&] {
        return record_construct(b[0], names.get(), kwargs, false, *allow_partial, b.null_if_none(4),
                                b.null_if_none(5), &leavers, &former);
    });
    // The driver's adoption step ends the construction of a class with
    // symbolic fields run again (a first one has no former cells to restore).
    if (!failed(built) && (former || !leavers.empty())) {
        const Maybe<bool> none_symbolic = no_symbolic_fields(type_of(b[0]));
        if (!none_symbolic) {
            return error;
        }
        if (!*none_symbolic) {
            // Ended by the adoption step, or with a hand-over none took.
            record_cells_unadopted(b[0], former.get());
            if (failed(record_hand_to_adoption(b[0], former.get(), leavers))) {
                record_cells_adopted(b[0]);
                (void)record_detach_leavers(b[0], names.get(), leavers);
                return error;
            }
            return none();
        }
    }
    if (failed(built) && seeded) {
        (void)seeded->take_back(b[0], watch.stored());
    }
    return failed(record_detach_leavers(b[0], names.get(), leavers)) || failed(built) ? Ref() : none();
}

// The records whose cells hold values their construction has not adopted
// yet: the thread constructing and what the fields held before, earliest
// first. Entries hold their record and former fields (a window a thread
// never ends keeps them rather than naming a freed address); the table is
// empty outside such windows.
struct Unadopted {
    PyThreadState *thread;
    Ref inst;
    Ref former;
};
// Never destroyed: a window left open at exit (an interrupt between the
// driver's steps) must not release references after the interpreter ends.
std::unordered_map<PyObject *, std::vector<Unadopted>> &unadopted =
    *new std::unordered_map<PyObject *, std::vector<Unadopted>>;

// The driver's hand-over: (the record, the former cells or None, the
// leavers as a list). The one channel between calls, since the host splits
// one construction into separate calls. A plain pointer: never released at
// thread exit, when no interpreter lock may be held.
thread_local PyObject *handed_over = nullptr;

}  // namespace

// Module functions; module_functions.cpp lists them in the host's order.
PyMethodDef RECORD_CONSTRUCT_DEF = method<slot_record_construct>(
    "_slot_record_construct",
    "_slot_record_construct($module, /, inst, field_names, kwargs=None, allow_partial=False, "
    "child_transform=None, root_path=None)\n--\n\n"
    "Fill a record's field cells from validated keyword arguments.");

Status record_construct(PyObject *inst, PyObject *names, PyObject *kwargs, bool kwargs_owned,
                        bool allow_partial, PyObject *child_transform, PyObject *root_path,
                        containers::write::Leavers *leavers, Ref *former)
{
    // Every cell access below trusts the class's layout attributes only for a kernel type.
    if (kernel::kernel_type_of(Py_TYPE(inst)) == nullptr) {
        return refuse_foreign(inst);
    }
    PyObject *cls = type_of(inst);
    Ref kw = kwargs != nullptr ? Ref::borrow(kwargs) : Ref::steal(PyDict_New());
    Ref unexpected = kw ? unexpected_keys(kw.get(), names) : Ref();
    if (!unexpected) {
        return error;
    }
    // A class that ignores unexpected keywords has them removed from the
    // dict given, the caller's own included.
    if (PyList_GET_SIZE(unexpected.get()) > 0 &&
        failed(construct::screen_unexpected_kwargs(cls, kw.get(), unexpected.get()))) {
        return error;
    }
    Ref spec = class_read(cls, nodes::ClassReads::SymFields);
    Ref schema = spec ? attr<"schema">(spec.get()) : Ref();
    if (!schema || failed(construct::require_schema(schema.get()))) {
        return error;
    }
    // A record that names a parent keeps its place and takes its children under it.
    const Maybe<Ref> parent = record_parent_cell(inst);
    const Maybe<Ref> place = !parent || !*parent
                                 ? Maybe<Ref>(Ref())
                                 : kernel::record_cells::_slot_node_get(inst, kernel::node_state::PATH);
    if (!parent || !place) {
        return error;
    }
    if (*place && place->get() != Py_None) {
        root_path = place->get();
    }
    const bool partial = flags::override_of(flags::ALLOW_PARTIAL).value_or(allow_partial);
    const Maybe<bool> no_path = no_symbolic_fields(cls);
    if (!no_path) {
        return error;
    }
    // Adoption's clone of a value held elsewhere is made before validation,
    // which would otherwise bind and fill the other tree's node.
    if (!*no_path && PyDict_Check(kw.get())) {
        containers::adopt::ConstructionScreen ancestors(inst, record_adopts, root_path);
        Ref taken = containers::adopt::clone_held_items(kw.get(), record_adopts, root_path, inst, &ancestors);
        if (!taken) {
            return error;
        }
        kwargs_owned = kwargs_owned || taken.get() != kw.get();
        kw = std::move(taken);
    }
    // An all-constant schema's values are kept in order, not in a dict.
    std::optional<ValueRun> run;
    bool nothing_missing = false;
    // The nodes validation builds for the child transform take nothing the
    // screen would refuse. Refused before the cells are written, those nodes
    // are dropped: the free values they took go free again.
    containers::write::Taken taken;
    const containers::adopt::FillScreen fill_screen(inst, record_adopts, &taken);
    auto refused = [&] {
        return taken.settle(Status::error, [] { return nodes::object_bridge::get().keypath_cls; });
    };
    Maybe<typing::schema::Valued> valued = [&]() -> Maybe<typing::schema::Valued> {
        const containers::adopt::FillScreen::For screening(fill_screen, child_transform);
        SharedBorrow hold(typing::schema::state(schema.get()).borrow, OnConflict::PanicOnReentry);
        if (hold.failed()) {
            return error;
        }
        const typing::schema::SchemaMeta &m = typing::schema::state(schema.get()).caches();
        if (m.has_nonconst_keys || !PyDict_Check(kw.get())) {
            return typing::schema::validate_fields_native(schema.get(), kw.get(), partial, child_transform,
                                                          root_path, false, *no_path);
        }
        const MissingProof proof(m, kw.get(), kwargs_owned);
        run.emplace(m.const_fields.size());
        const Maybe<bool> scalar = typing::schema::validate_const_fields(
            schema.get(), kw.get(), partial, child_transform, root_path, false, *no_path, *run);
        if (!scalar) {
            return error;
        }
        nothing_missing = proof.nothing_missing(m, run->size());
        return typing::schema::Valued{Ref(), *scalar};
    }();
    if (!valued) {
        return refused();
    }
    if (!partial && !nothing_missing && failed(construct::check_missing(cls, schema.get(), kw.get()))) {
        return refused();
    }
    // What the cells will hold is known only now: the values a class ignored
    // or a transform replaced are not screened. A cell keeps what adoption
    // later refuses, so the record or an ancestor is refused before the write.
    if (!run && !PyDict_Check(valued->value.get())) {
        (void)raise_not_instance(valued->value.get(), "dict");
        return refused();
    }
    containers::adopt::ConstructionScreen cycles(inst, record_adopts, root_path);
    if (failed(run ? run->screen(cycles) : cycles.check_items(valued->value.get()))) {
        return refused();
    }
    const Maybe<Ref> before = record_former_fields(inst, names);
    if (!before) {
        return error;
    }
    containers::write::Leavers own;
    containers::write::Leavers &out = leavers != nullptr ? *leavers : own;
    if (*before) {
        out.add_all(before->get());
    }
    if (former != nullptr) {
        *former = Ref::borrow(before->get());
    }
    const Status written =
        run ? run->write(inst, names, out) : record_write_fields(inst, names, valued->value.get(), &out);
    return leavers != nullptr ? written : record_detach_leavers(inst, names, own);
}

Maybe<Ref> record_former_fields(PyObject *inst, PyObject *names)
{
    if (!(PyList_Check(names) || PyTuple_Check(names)) || PySequence_Fast_GET_SIZE(names) == 0) {
        return Ref();
    }
    const Maybe<bool> written = kernel::record_cells::any_field_written(inst);
    if (!written) {
        return error;
    }
    if (!*written) {
        return Ref();
    }
    Ref before = record_held_fields(inst, names);
    return before ? Maybe<Ref>(std::move(before)) : Maybe<Ref>(error);
}

namespace {

// A hand-over no adoption step took (a driver that skipped it): its
// construction ends here, its leavers the record no longer holds detached.
Status end_hand_over(PyObject *entry)
{
    Ref owned = Ref::steal(entry);
    PyObject *inst = PyTuple_GET_ITEM(entry, 0);
    // Its window opened before any this thread opened since.
    record_cells_adopted(inst, false);
    containers::write::Leavers leavers;
    leavers.add_all(PyTuple_GET_ITEM(entry, 2));
    Ref names = record_field_names(inst);
    return names ? record_detach_leavers(inst, names.get(), leavers) : Status::error;
}

}  // namespace

Status record_end_pending_hand_over()
{
    // Each a detach hook placed meanwhile too: no hand-over is replaced unended.
    while (handed_over != nullptr) {
        if (failed(end_hand_over(std::exchange(handed_over, nullptr)))) {
            return error;
        }
    }
    return Status::ok;
}

Status record_hand_to_adoption(PyObject *inst, PyObject *former, const containers::write::Leavers &leavers)
{
    // One that code this construction ran left pending is ended too; its
    // error has no caller of its own (this construction's cells are written
    // and must reach their adoption step), so it is reported as unraisable.
    if (failed(record_end_pending_hand_over())) {
        if (!is_ordinary_error(PyErr_Occurred())) {
            return error;
        }
        PyErr_WriteUnraisable(inst);
    }
    Ref nodes = leavers.to_list();
    Ref entry = nodes ? Ref::steal(PyTuple_Pack(3, inst, none_if_null(former), nodes.get())) : Ref();
    if (!entry) {
        return error;
    }
    handed_over = entry.release();
    return Status::ok;
}

void record_cells_unadopted(PyObject *inst, PyObject *former)
{
    if (former != nullptr) {
        unadopted[inst].push_back({PyThreadState_Get(), Ref::borrow(inst), Ref::borrow(former)});
    }
}

void record_cells_adopted(PyObject *inst, bool latest) noexcept
{
    if (unadopted.empty()) [[likely]] {
        return;
    }
    auto at = unadopted.find(inst);
    if (at == unadopted.end()) {
        return;
    }
    std::vector<Unadopted> &windows = at->second;
    // Released once out of the table: a finalizer may open a window again.
    Unadopted ended{};
    auto own = [](const Unadopted &window) { return window.thread == PyThreadState_Get(); };
    if (latest) {
        auto it = std::find_if(windows.rbegin(), windows.rend(), own);
        if (it != windows.rend()) {
            ended = std::move(*it);
            windows.erase(std::next(it).base());
        }
    }
    else if (auto it = std::find_if(windows.begin(), windows.end(), own); it != windows.end()) {
        ended = std::move(*it);
        windows.erase(it);
    }
    if (windows.empty()) {
        unadopted.erase(at);
    }
}

Ref record_fields_before_adoption(PyObject *inst, PyObject *names)
{
    if (unadopted.empty()) [[likely]] {
        return Ref();
    }
    auto at = unadopted.find(inst);
    if (at == unadopted.end()) {
        return Ref();
    }
    Ref former;
    for (const Unadopted &window : at->second) {
        if (window.thread == PyThreadState_Get()) {
            // This thread's own code reads the cells it is adopting.
            return Ref();
        }
        if (!former) {
            former = Ref::borrow(window.former.get());
        }
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) {
        return error;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names); ++i) {
        PyObject *name = PySequence_Fast_GET_ITEM(names, i);
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(former.get(), name, &found) < 0) {
            return error;
        }
        const Ref held = Ref::steal(found);
        if (PyDict_SetItem(out.get(), name, none_if_null(held.get())) < 0) {
            return error;
        }
    }
    return out;
}

Maybe<bool> record_take_from_construct(PyObject *inst, Ref &former, containers::write::Leavers &leavers)
{
    if (handed_over == nullptr || PyTuple_GET_ITEM(handed_over, 0) != inst) {
        return false;
    }
    Ref entry = Ref::steal(std::exchange(handed_over, nullptr));
    former = Ref::borrow(null_if_none(PyTuple_GET_ITEM(entry.get(), 1)));
    leavers.add_all(PyTuple_GET_ITEM(entry.get(), 2));
    return true;
}

Ref record_field_names(PyObject *inst)
{
    return name_sequence(type_of(inst), ClassReads::SlotFieldNames);
}

Status record_detach_leavers(PyObject *inst, PyObject *names, containers::write::Leavers &leavers)
{
    if (leavers.empty()) {
        return PyErr_Occurred() != nullptr ? Status::error : Status::ok;
    }
    auto step = [&]() -> Status {
        Ref held = record_held_fields(inst, names);
        return held ? leavers.detach(held.get(), inst, nodes::object_bridge::get().keypath_cls)
                    : Status::error;
    };
    return PyErr_Occurred() == nullptr ? step() : cleanup_keeping_error(step);
}

Status record_finish(PyObject *inst, PyObject *cls, bool sealed, const CloneContext &clone)
{
    Ref fields = class_read(cls, nodes::ClassReads::NonSymbolicFields);
    const Maybe<bool> seeded = fields ? truth(fields.get()) : Maybe<bool>(error);
    if (!seeded || (*seeded && failed(construct::non_symbolic_fields(inst, fields.get(), clone)))) {
        return error;
    }
    Ref noop_flag = class_read(cls, nodes::ClassReads::PostInitIsNoop);
    const Maybe<bool> noop = noop_flag ? truth(noop_flag.get()) : Maybe<bool>(error);
    if (!noop || (!*noop && !call_method(inst, interned<"on_sym_post_init">()))) {
        return error;
    }
    return !sealed || call_method(inst, interned<"sym_seal">(), Py_True) ? Status::ok : Status::error;
}

Status record_tp_init_body(PyObject *obj, PyObject *args, PyObject *kwargs)
{
    RecursionGuard depth(construct::CONSTRUCTING);
    if (depth.failed()) {
        return error;
    }
    if (failed(defer_positional_to_python_init(obj, args, kwargs, "native record tp_init"))) {
        return error;
    }
    bool allow_partial = false;
    std::optional<bool> sealed, explicit_init;
    Ref root_path;
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
        return raise_not_instance(kwargs, "dict");
    }
    // A call without options mostly shows it by its keys alone.
    if (kwargs != nullptr &&
        !lacks_interned_names(kwargs, {interned<"allow_partial">(), interned<"sealed">(),
                                       interned<"root_path">(), interned<"explicit_init">()})) {
        // Each taken out and converted in turn: a failed conversion leaves the later ones in place.
        auto take = [&](PyObject *name, bool none_is_unset, std::optional<bool> &out) -> Status {
            const Maybe<std::optional<bool>> converted =
                construct::pop_slot_option(kwargs, name, none_is_unset);
            if (!converted) {
                return error;
            }
            out = *converted;
            return Status::ok;
        };
        const Maybe<bool> partial =
            construct::pop_allow_partial(kwargs, construct::PartialRefusal::BareConversion);
        if (!partial) {
            return error;
        }
        allow_partial = *partial;
        if (failed(take(interned<"sealed">(), true, sealed))) {
            return error;
        }
        Maybe<Ref> path = pop_kw(kwargs, interned<"root_path">());
        if (!path || failed(take(interned<"explicit_init">(), false, explicit_init))) {
            return error;
        }
        if (path->get() != Py_None) {
            root_path = std::move(*path);
        }
    }
    PyObject *cls = type_of(obj);
    if (explicit_init.value_or(false)) {
        return explicit_init_error(cls);
    }
    Ref options = class_read(cls, nodes::ClassReads::SymOptions);
    const Maybe<bool> seal = options ? sealed_or_frozen(options.get(), sealed) : Maybe<bool>(error);
    if (!seal) {
        return error;
    }
    Ref names = name_sequence(cls, nodes::ClassReads::SlotFieldNames);
    Ref symbolic_names = names ? name_sequence(cls, nodes::ClassReads::SlotSymbolicFieldNames) : Ref();
    if (!symbolic_names) {
        return error;
    }
    // Refused before its cells are written, a construction again takes its seeding back.
    SeededCells seeded;
    seeded.before(obj);
    const Status seeding = record_init_node_state(obj, allow_partial, *seal, root_path.get());
    seeded.after(obj);
    if (failed(seeding)) {
        (void)seeded.take_back(obj);
        return error;
    }
    const SeedingWatch watch(obj, seeded.again());
    const bool has_children = PySequence_Fast_GET_SIZE(symbolic_names.get()) > 0;
    Ref transform;
    if (has_children) {
        PyObject *flag = py_bool(allow_partial);
        transform = Ref::steal(
            PyObject_Vectorcall(nodes::object_bridge::get().symbolic_transform_fn, &flag, 1, nullptr));
        if (!transform) {
            (void)seeded.take_back(obj, watch.stored());
            return error;
        }
    }
    // Live containers that validation bound are unbound again when a later
    // step refuses the construction, up to the adoption of the cells: from
    // there on the record keeps its members, and they keep their bindings.
    // The children it leaves behind leave the tree once it ends.
    containers::write::Leavers leavers;
    bool no_cell_written = false;
    Status built = undo::within_scope([&]() -> Status {
        Ref former;
        if (failed(record_construct(obj, names.get(), kwargs, true, allow_partial, transform.get(),
                                    root_path.get(), &leavers, &former))) {
            no_cell_written = true;
            return error;
        }
        if (!has_children) {
            return Status::ok;
        }
        record_cells_unadopted(obj, former.get());
        const Status adopted =
            record_adopt_children(obj, symbolic_names.get(), former.get(), &leavers, !former);
        record_cells_adopted(obj);
        return adopted;
    });
    if (!failed(built)) {
        built = record_finish(obj, cls, *seal, CloneContext{});
    }
    built = failed(record_detach_leavers(obj, names.get(), leavers)) ? Status::error : built;
    return no_cell_written ? seeded.take_back(obj, watch.stored()) : built;
}

}  // namespace norv::objects
