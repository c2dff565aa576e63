// tamsel.api.listing: the list answers of projects, notebooks, datasets and models, read as rows.
//
// Through the serializers, a list of a thousand projects builds every project, notebook, file
// link and related model as a model instance, and every value field by field, to write out a
// few columns and some ids. Here each list is a handful of queries that yield tuples (the
// records' columns, then the ids and rows of each relation for all of the list at once), and the
// answer is assembled from them directly: the same dictionaries, key for key and value for
// value, that the declared serializers give, so the rendered bytes are the same.
//
// Which columns and relations make each answer is read from the declared serializer's fields
// when the module loads, each field's kind from its class: a field added to a serializer is in
// its list, and one the rows cannot show stops the load with its name.
//
// Relations show only records that are not removed, in the order of their ids, as the view
// sets' prefetching gives them to the serializers.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <datetime.h>

#include <cstdio>
#include <vector>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// What a key of an answer holds: a column as it is, a date-time column in the framework's
// representation, the ids of a relation, or the nested records of a relation.
enum class Kind { Value, Moment, Ids, Nested };

struct Key {
    PyObject* name;  // interned, kept for the process's life
    Kind kind;
    int source;      // the column of the row (Value, Moment) or the relation (Ids, Nested)
};

struct Layout;

// How the records of a relation are found for a whole list at once: the records of `through`
// whose `own` is one of the list's, as rows of (`parent`, `related`). A relation to records that
// can be removed shows only those that are not, as the view sets' prefetching does: through the
// related class's `available_objects`, or, for a link table, through its `partner`'s flag.
struct Relation {
    py::object through;   // a record class
    bool linked = false;  // a many-to-many link table (its `objects`), else the related records
    std::string own;      // the lookup that names the list's record
    std::string partner;  // linked: the lookup that names the related record
    std::string parent;   // the column of the list's record's id
    std::string related;  // the column of the related id (Ids)
    Layout* nested = nullptr;
    int parent_column = 0;  // of the nested rows
};

struct Layout {
    std::vector<std::string> columns;  // read with values_list, in this order; the id first
    std::vector<Key> keys;             // the serializer's fields, in their order
    std::vector<Relation> relations;

    int column(const std::string& name) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == name) return static_cast<int>(i);
        }
        columns.push_back(name);
        return static_cast<int>(columns.size() - 1);
    }
};

// Built at load from the declared serializers, never freed: modules are never unloaded.
Layout* notebook_layout;
Layout* project_layout;
Layout* dataset_layout;
Layout* model_layout;

// -- layouts from the serializers -----------------------------------------------------------------

// Fields whose representation of a database value is that value: the rows' columns can be
// shown as they are.
const char* const PLAIN_FIELDS[] = {"CharField", "EmailField", "SlugField", "URLField", "IntegerField",
                                    "BooleanField", "FloatField"};

// A method field shows what its method computes from a record; the rows have no record. These
// are the methods whose value is a column, read by a join when its link is null.
struct MethodColumn {
    const char* serializer;
    const char* method;
    const char* column;
};
const MethodColumn METHOD_COLUMNS[] = {{"NotebookSerializer", "get_location", "filelink__resource_locator"}};

bool is_exactly(py::handle obj, const char* rest_class) {
    return py::type::handle_of(obj).is(mod["rest_serializers"].attr(rest_class));
}

// The failure of the load for a field the rows cannot show: a list without it would differ from
// the serializer's answer, and one that guessed could differ silently.
[[noreturn]] void unknown_field(py::handle serializer, py::handle field, const std::string& why) {
    std::string name = py::str(py::type::handle_of(serializer).attr("__name__")).cast<std::string>() + "." +
                       py::str(field.attr("field_name")).cast<std::string>();
    std::string kind = py::str(py::type::handle_of(field).attr("__name__")).cast<std::string>();
    ks::raise(mod["ImproperlyConfigured"],
              py::str("the list answers cannot show " + name + " (" + kind + "): " + why));
}

// The record field a serializer field reads: only a single attribute of the record.
py::object record_field(py::handle serializer, py::handle field, py::handle model) {
    py::object attrs = field.attr("source_attrs");
    if (py::len(attrs) != 1) unknown_field(serializer, field, "its source is not a field of the record");
    try {
        return model.attr("_meta").attr("get_field")(attrs[py::int_(0)]);
    } catch (py::error_already_set& err) {
        if (!err.matches(mod["FieldDoesNotExist"])) throw;
        unknown_field(serializer, field, "its source is not a field of the record");
    }
}

Layout* layout_of(py::handle serializer);

// The relation a to-many field reads, for a list of `model` records.
Relation relation_of(py::handle serializer, py::handle field, py::handle model, bool nested) {
    py::object target = record_field(serializer, field, model);
    Relation relation;
    if (py::type::handle_of(target).is(mod["ManyToOneRel"])) {
        // The records that link to ours: their link is the parent column.
        py::object link = target.attr("field");
        relation.through = target.attr("related_model");
        relation.own = py::str(link.attr("name")).cast<std::string>();
        relation.parent = py::str(link.attr("attname")).cast<std::string>();
        relation.related = "pk";
    } else if (!nested && py::isinstance(target, mod["ManyToManyField"])) {
        relation.linked = true;
        relation.through = target.attr("remote_field").attr("through");
        relation.own = py::str(target.attr("m2m_field_name")()).cast<std::string>();
        relation.partner = py::str(target.attr("m2m_reverse_field_name")()).cast<std::string>();
    } else if (!nested && py::isinstance(target, mod["ManyToManyRel"])) {
        relation.linked = true;
        relation.through = target.attr("through");
        relation.own = py::str(target.attr("field").attr("m2m_reverse_field_name")()).cast<std::string>();
        relation.partner = py::str(target.attr("field").attr("m2m_field_name")()).cast<std::string>();
    } else {
        unknown_field(serializer, field, "its relation is not one the rows can read");
    }
    py::object related = target.attr("related_model");
    if (!py::hasattr(related, "available_objects")) {
        unknown_field(serializer, field, "its related records are not soft-removable");
    }
    if (relation.linked) {
        py::object meta = relation.through.attr("_meta");
        relation.parent = py::str(meta.attr("get_field")(relation.own).attr("attname")).cast<std::string>();
        relation.related = py::str(meta.attr("get_field")(relation.partner).attr("attname")).cast<std::string>();
    }
    return relation;
}

// The layout of the answer `serializer` gives for a record: its readable fields, in order, each
// shown from a column or a relation as its class says.
Layout* layout_of(py::handle serializer) {
    auto* layout = new Layout();
    py::object model = serializer.attr("Meta").attr("model");
    layout->column(py::str(model.attr("_meta").attr("pk").attr("attname")).cast<std::string>());
    for (py::handle field : ks::walk(py::list(serializer.attr("fields").attr("values")()))) {
        if (ks::truthy(field.attr("write_only"))) continue;
        Key key{PyUnicode_InternFromString(py::str(field.attr("field_name")).cast<std::string>().c_str()),
                Kind::Value, 0};
        if (!key.name) throw py::error_already_set();
        bool plain = false;
        for (const char* name : PLAIN_FIELDS) plain = plain || is_exactly(field, name);
        if (plain || is_exactly(field, "DateTimeField")) {
            py::object target = record_field(serializer, field, model);
            if (ks::truthy(target.attr("is_relation")) || !ks::truthy(target.attr("concrete"))) {
                unknown_field(serializer, field, "its source is a relation");
            }
            if (!plain) {
                // Only the framework's own representation, as settings make it.
                if (py::hasattr(field, "format") || py::hasattr(field, "timezone")) {
                    unknown_field(serializer, field, "it has a format or time zone of its own");
                }
                key.kind = Kind::Moment;
            }
            key.source = layout->column(py::str(target.attr("attname")).cast<std::string>());
        } else if (is_exactly(field, "PrimaryKeyRelatedField")) {
            py::object target = record_field(serializer, field, model);
            if (!ks::truthy(target.attr("many_to_one")) || !ks::truthy(target.attr("concrete")) ||
                !field.attr("pk_field").is_none()) {
                unknown_field(serializer, field, "it does not show a link's own column");
            }
            key.source = layout->column(py::str(target.attr("attname")).cast<std::string>());
        } else if (is_exactly(field, "ManyRelatedField") && is_exactly(field.attr("child_relation"), "PrimaryKeyRelatedField") &&
                   field.attr("child_relation").attr("pk_field").is_none()) {
            key.kind = Kind::Ids;
            key.source = static_cast<int>(layout->relations.size());
            layout->relations.push_back(relation_of(serializer, field, model, false));
        } else if (is_exactly(field, "ListSerializer") &&
                   py::isinstance(field.attr("child"), mod["rest_serializers"].attr("ModelSerializer"))) {
            key.kind = Kind::Nested;
            key.source = static_cast<int>(layout->relations.size());
            Relation relation = relation_of(serializer, field, model, true);
            relation.nested = layout_of(field.attr("child"));
            relation.parent_column = relation.nested->column(relation.parent);
            layout->relations.push_back(std::move(relation));
        } else if (is_exactly(field, "SerializerMethodField")) {
            std::string owner = py::str(py::type::handle_of(serializer).attr("__name__")).cast<std::string>();
            std::string method = py::str(field.attr("method_name")).cast<std::string>();
            const char* column = nullptr;
            for (const MethodColumn& known : METHOD_COLUMNS) {
                if (owner == known.serializer && method == known.method) column = known.column;
            }
            if (!column) unknown_field(serializer, field, "the rows cannot compute its method " + method);
            key.source = layout->column(column);
        } else {
            unknown_field(serializer, field, "the rows cannot show a field of this kind");
        }
        layout->keys.push_back(key);
    }
    return layout;
}

// -- date-times --------------------------------------------------------------------------------

// The framework's date-time representation. UTC values shown in UTC as ISO 8601 (the common
// case: the database's values in the default settings) are written here; every other
// combination of value, format and time zone is left to the framework's own field.
class Moments {
public:
    explicit Moments(py::handle connection) {
        field_ = mod["DateTimeField"]();
        py::object format = mod["api_settings"].attr("DATETIME_FORMAT");
        bool iso = py::isinstance<py::str>(format) && py::str(format.attr("lower")()).equal(py::str("iso-8601"));
        if (iso && ks::truthy(mod["settings"].attr("USE_TZ"))) {
            py::object zone = mod["timezone"].attr("get_current_timezone")();
            fast_ = zone.is(py::handle(PyDateTime_TimeZone_UTC)) || py::str(zone).equal(py::str("UTC"));
        }
        // SQLite keeps date-times as text in the connection's time zone, and its driver reads them
        // back naive; when that zone is UTC, the rows can be read as the driver gives them.
        raw_ = fast_ && py::str(connection.attr("vendor")).equal(py::str("sqlite")) &&
               py::object(connection.attr("timezone")).is(py::handle(PyDateTime_TimeZone_UTC));
    }

    // Whether rows may skip the framework's conversion of database values (see rows_of).
    bool raw() const { return raw_; }

    py::object show(py::handle value) const {
        if (value.is_none()) return py::none();
        PyObject* v = value.ptr();
        PyObject* zone = PyDateTime_Check(v) ? PyDateTime_DATE_GET_TZINFO(v) : nullptr;
        if (fast_ && PyDateTime_CheckExact(v) && (zone == PyDateTime_TimeZone_UTC || (raw_ && zone == Py_None))) {
            char text[40];
            int us = PyDateTime_DATE_GET_MICROSECOND(v);
            int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                                  PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                  PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v));
            if (us) n += std::snprintf(text + n, sizeof text - n, ".%06d", us);
            text[n++] = 'Z';
            return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(text, n));
        }
        return field_.attr("to_representation")(value);
    }

private:
    py::object field_;
    bool fast_ = false;
    bool raw_ = false;
};

// -- assembling -----------------------------------------------------------------------------------

// The rows of a values_list query as a list of tuples. Where the moments allow it, the rows are
// the driver's own (its booleans and text as they are, date-times naive in UTC): the
// framework's per-value conversions would cost more than the query.
py::list rows_of(py::object queryset, const std::vector<std::string>& columns, const Moments& moments) {
    py::tuple names(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) names[i] = py::str(columns[i]);
    py::object values = queryset.attr("values_list")(*names);
    py::list rows;
    if (moments.raw()) {
        py::object compiler = values.attr("query").attr("get_compiler")(py::arg("using") = values.attr("db"));
        for (py::handle chunk : compiler.attr("execute_sql")(mod["MULTI"])) {
            for (py::handle row : ks::walk(chunk)) rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
        }
    } else {
        rows = py::list(values);
    }
    for (py::handle row : rows) {
        if (!PyTuple_Check(row.ptr()) || PyTuple_GET_SIZE(row.ptr()) != static_cast<Py_ssize_t>(columns.size())) {
            throw py::type_error("a values_list query answered something else than rows");
        }
    }
    return rows;
}

// Ids key the relations: exact ints, whose hashing and comparison run no Python code, so the
// borrowed lists of the dictionaries stay valid through a lookup.
void check_id(PyObject* id) {
    if (!PyLong_CheckExact(id)) throw py::type_error("a record's id is not an integer");
}

// The list under `parent` in `groups`, made and stored when there is none yet.
PyObject* group(py::dict& groups, PyObject* parent) {
    check_id(parent);
    PyObject* items = PyDict_GetItemWithError(groups.ptr(), parent);
    if (items) return items;
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list fresh;
    if (PyDict_SetItem(groups.ptr(), parent, fresh.ptr()) < 0) throw py::error_already_set();
    return fresh.ptr();  // the dictionary holds it
}

py::dict record(PyObject* row, const Layout& layout, const Moments& moments, const std::vector<py::dict>& relations) {
    py::dict result;
    PyObject* id = PyTuple_GET_ITEM(row, 0);
    for (size_t k = 0; k < layout.keys.size(); ++k) {
        const Key& key = layout.keys[k];
        py::object value;
        switch (key.kind) {
            case Kind::Value:
                value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, key.source));
                break;
            case Kind::Moment:
                value = moments.show(PyTuple_GET_ITEM(row, key.source));
                break;
            case Kind::Ids:
            case Kind::Nested: {
                check_id(id);
                PyObject* items = PyDict_GetItemWithError(relations[key.source].ptr(), id);
                if (!items && PyErr_Occurred()) throw py::error_already_set();
                value = items ? py::reinterpret_borrow<py::object>(items) : py::list();
                break;
            }
        }
        if (PyDict_SetItem(result.ptr(), key.name, value.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::list records(const py::list& rows, const Layout& layout, const Moments& moments,
                 const std::vector<py::dict>& relations) {
    // A field's representation runs Python code, which can reach the rows through the garbage
    // collector and shorten them: the walk holds the row being read and ends where a Python loop
    // over the list would. Appended one by one: a list with empty slots must not be there for such
    // code to find.
    py::list result;
    for (py::handle row : ks::walk(rows)) {
        py::dict item = record(row.ptr(), layout, moments, relations);
        if (PyList_Append(result.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// {parent id: [related id, ...]} from rows of (parent id, related id), in the order of the ids.
py::dict ids_by_parent(py::object queryset, const std::string& parent, const std::string& related,
                       const Moments& moments) {
    py::dict groups;
    py::list rows = rows_of(queryset.attr("order_by")(related), {parent, related}, moments);
    // A new list per parent can start the collector, whose callbacks can shorten the rows.
    for (py::handle row : ks::walk(rows)) {
        PyObject* items = group(groups, PyTuple_GET_ITEM(row.ptr(), 0));
        if (PyList_Append(items, PyTuple_GET_ITEM(row.ptr(), 1)) < 0) throw py::error_already_set();
    }
    return groups;
}

// {parent id: [nested record, ...]}, the nested records read with `layout`.
py::dict records_by_parent(py::object queryset, const Layout& layout, int parent_column, const Moments& moments) {
    py::dict groups;
    py::list rows = rows_of(queryset.attr("order_by")("pk"), layout.columns, moments);
    for (py::handle row : ks::walk(rows)) {
        py::dict nested = record(row.ptr(), layout, moments, {});
        PyObject* items = group(groups, PyTuple_GET_ITEM(row.ptr(), parent_column));
        if (PyList_Append(items, nested.ptr()) < 0) throw py::error_already_set();
    }
    return groups;
}

// The list's own query: the records as the view set selects and filters them, without the
// prefetching that serves its other actions.
py::object plain(py::object queryset) {
    return queryset.attr("prefetch_related")(py::none());
}

py::object connection_of(py::object queryset) {
    return mod["connections"][queryset.attr("db")];
}

// The relation's rows for the records `chosen`, grouped by record.
py::dict relation_rows(const Relation& relation, py::object chosen, const Moments& moments) {
    py::dict filter;
    filter[py::str(relation.own + "__in")] = chosen;
    if (relation.linked) {
        filter[py::str(relation.partner + "__is_removed")] = false;
        return ids_by_parent(relation.through.attr("objects").attr("filter")(**filter), relation.parent,
                             relation.related, moments);
    }
    py::object related = relation.through.attr("available_objects").attr("filter")(**filter);
    if (relation.nested) return records_by_parent(related, *relation.nested, relation.parent_column, moments);
    return ids_by_parent(related, relation.parent, relation.related, moments);
}

// -- the four lists -------------------------------------------------------------------------------

py::object list_of(py::object queryset, const Layout& layout) {
    py::object chosen_records = plain(queryset);
    Moments moments(connection_of(chosen_records));
    py::list rows = rows_of(chosen_records, layout.columns, moments);
    std::vector<py::dict> relations;
    if (!layout.relations.empty()) {
        if (rows.empty()) return rows;
        py::object chosen = chosen_records.attr("values")("pk");
        for (const Relation& relation : layout.relations) relations.push_back(relation_rows(relation, chosen, moments));
    }
    return records(rows, layout, moments, relations);
}

py::object project_list(py::object queryset) {
    return list_of(queryset, *project_layout);
}

py::object notebook_list(py::object queryset) {
    return list_of(queryset, *notebook_layout);
}

py::object dataset_list(py::object queryset) {
    return list_of(queryset, *dataset_layout);
}

py::object model_list(py::object queryset) {
    return list_of(queryset, *model_layout);
}

}  // namespace

PYBIND11_MODULE(listing, m) {
    mod.bind(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    mod.from("django.conf", "settings");
    mod.from("django.db", "connections");
    mod.from("django.db.models.sql.constants", "MULTI");
    mod.from("django.utils", "timezone");
    mod.from("rest_framework.fields", "DateTimeField");
    mod.from("rest_framework.settings", "api_settings");
    mod.from("django.core.exceptions", "FieldDoesNotExist");
    mod.from("django.core.exceptions", "ImproperlyConfigured");
    mod.from("django.db.models", "ManyToManyField");
    mod.from("django.db.models", "ManyToManyRel");
    mod.from("django.db.models", "ManyToOneRel");
    mod.import("rest_framework.serializers", "rest_serializers");
    mod.from("tamsel.api.serializers", "NotebookSerializer");
    mod.from("tamsel.api.serializers", "ProjectSerializer");
    mod.from("tamsel.api.serializers", "DatasetSerializer");
    mod.from("tamsel.api.serializers", "ModelSerializer");

    // A field added to a serializer is in its list, or the load fails naming it.
    notebook_layout = layout_of(mod["NotebookSerializer"]());
    project_layout = layout_of(mod["ProjectSerializer"]());
    dataset_layout = layout_of(mod["DatasetSerializer"]());
    model_layout = layout_of(mod["ModelSerializer"]());

    mod.def("project_list", &project_list, py::arg("queryset"));
    mod.def("notebook_list", &notebook_list, py::arg("queryset"));
    mod.def("dataset_list", &dataset_list, py::arg("queryset"));
    mod.def("model_list", &model_list, py::arg("queryset"));
}
