// tamsel.api.listing: the list answers of projects, notebooks, datasets and models, read as rows.
//
// Through the serializers, a list of a thousand projects builds every project, notebook, file
// link and related model as a model instance, and every value field by field, to write out a
// few columns and some ids. Here each list is a handful of queries that yield tuples (the
// records' columns, then the ids and rows of each relation for all of the list at once), and the
// answer is assembled from them directly: the same dictionaries, key for key and value for
// value, that the declared serializers give, so the rendered bytes are the same.
//
// Relations show only records that are not removed, in the order of their ids, as the view
// sets' prefetching gives them to the serializers.
#include "ks/toolkit.hpp"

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
    const char* name;
    Kind kind;
    int source;  // the column of the row (Value, Moment) or the relation (Ids, Nested)
};

struct Layout {
    std::vector<const char*> columns;  // read with values_list, in this order
    std::vector<Key> keys;             // the serializer's fields, in their order
    std::vector<PyObject*> names;      // the keys as interned strings, kept for the process's life
};

Layout make_layout(std::vector<const char*> columns, std::vector<Key> keys) {
    Layout layout{std::move(columns), std::move(keys), {}};
    for (const Key& key : layout.keys) {
        PyObject* name = PyUnicode_InternFromString(key.name);
        if (!name) throw py::error_already_set();
        layout.names.push_back(name);
    }
    return layout;
}

// Built at load, never freed: modules are never unloaded.
Layout* notebook_layout;
Layout* project_layout;
Layout* dataset_layout;
Layout* model_layout;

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
py::list rows_of(py::object queryset, const std::vector<const char*>& columns, const Moments& moments) {
    py::tuple names(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) names[i] = py::str(columns[i]);
    py::object values = queryset.attr("values_list")(*names);
    py::list rows;
    if (moments.raw()) {
        py::object compiler = values.attr("query").attr("get_compiler")(py::arg("using") = values.attr("db"));
        for (py::handle chunk : compiler.attr("execute_sql")(mod["MULTI"])) {
            for (py::handle row : chunk) rows.append(py::tuple(py::reinterpret_borrow<py::object>(row)));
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
        if (PyDict_SetItem(result.ptr(), layout.names[k], value.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// The row at `i` of `rows`, held, or nothing past its end. A field's representation runs Python
// code, which can reach the list through the garbage collector and shorten it: the row being
// read stays alive, and the loop ends where a Python loop over the list would.
py::object row_at(const py::list& rows, Py_ssize_t i) {
    if (i >= PyList_GET_SIZE(rows.ptr())) return py::object();
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rows.ptr(), i));
}

py::list records(const py::list& rows, const Layout& layout, const Moments& moments,
                 const std::vector<py::dict>& relations) {
    // Appended one by one: a list with empty slots must not be there for such code to find.
    py::list result;
    for (Py_ssize_t i = 0;; ++i) {
        py::object row = row_at(rows, i);
        if (!row) break;
        py::dict item = record(row.ptr(), layout, moments, relations);
        if (PyList_Append(result.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// {parent id: [related id, ...]} from rows of (parent id, related id), in the order of the ids.
py::dict ids_by_parent(py::object queryset, const char* parent, const char* related, const Moments& moments) {
    py::dict groups;
    py::list rows = rows_of(queryset.attr("order_by")(related), {parent, related}, moments);
    for (py::handle row : rows) {
        PyObject* items = group(groups, PyTuple_GET_ITEM(row.ptr(), 0));
        if (PyList_Append(items, PyTuple_GET_ITEM(row.ptr(), 1)) < 0) throw py::error_already_set();
    }
    return groups;
}

// {parent id: [nested record, ...]}, the nested records read with `layout`.
py::dict records_by_parent(py::object queryset, const Layout& layout, int parent_column, const Moments& moments) {
    py::dict groups;
    py::list rows = rows_of(queryset.attr("order_by")("pk"), layout.columns, moments);
    for (Py_ssize_t i = 0;; ++i) {
        py::object row = row_at(rows, i);
        if (!row) break;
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

py::object available(const char* record) {
    return mod[record].attr("available_objects");
}

py::object links() {
    return mod["Model"].attr("datasets").attr("through").attr("objects");
}

// -- the four lists -------------------------------------------------------------------------------

py::object project_list(py::object queryset) {
    py::object projects = plain(queryset);
    Moments moments(connection_of(projects));
    py::list rows = rows_of(projects, project_layout->columns, moments);
    if (rows.empty()) return rows;
    py::object chosen = projects.attr("values")("pk");
    std::vector<py::dict> relations;
    relations.push_back(ids_by_parent(available("Model").attr("filter")(py::arg("project__in") = chosen),
                                      "project_id", "pk", moments));
    relations.push_back(records_by_parent(available("Notebook").attr("filter")(py::arg("project__in") = chosen),
                                          *notebook_layout, 1, moments));
    return records(rows, *project_layout, moments, relations);
}

py::object notebook_list(py::object queryset) {
    py::object notebooks = plain(queryset);
    Moments moments(connection_of(notebooks));
    return records(rows_of(notebooks, notebook_layout->columns, moments), *notebook_layout, moments, {});
}

// A list whose one relation is the many-to-many link between datasets and models: each record
// gets the ids of its partners that are not removed.
py::object linked_list(py::object queryset, const Layout& layout, const char* own, const char* partner) {
    py::object records_qs = plain(queryset);
    Moments moments(connection_of(records_qs));
    py::list rows = rows_of(records_qs, layout.columns, moments);
    if (rows.empty()) return rows;
    py::dict filter;
    filter[py::str(std::string(own) + "__in")] = records_qs.attr("values")("pk");
    filter[py::str(std::string(partner) + "__is_removed")] = false;
    std::vector<py::dict> relations;
    relations.push_back(ids_by_parent(links().attr("filter")(**filter), (std::string(own) + "_id").c_str(),
                                      (std::string(partner) + "_id").c_str(), moments));
    return records(rows, layout, moments, relations);
}

py::object dataset_list(py::object queryset) {
    return linked_list(queryset, *dataset_layout, "dataset", "model");
}

py::object model_list(py::object queryset) {
    return linked_list(queryset, *model_layout, "model", "dataset");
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
    mod.from("tamsel.api.models", "Notebook");
    mod.from("tamsel.api.models", "Model");

    using K = Kind;
    notebook_layout = new Layout(make_layout(
        {"notebook_id", "project_id", "name", "created", "updated", "filelink__resource_locator"},
        {{"notebook_id", K::Value, 0}, {"project", K::Value, 1}, {"name", K::Value, 2}, {"created", K::Moment, 3},
         {"updated", K::Moment, 4}, {"location", K::Value, 5}}));
    project_layout = new Layout(make_layout(
        {"project_id", "name", "default_directory", "created", "updated", "is_removed", "owner"},
        {{"project_id", K::Value, 0}, {"name", K::Value, 1}, {"default_directory", K::Value, 2},
         {"created", K::Moment, 3}, {"updated", K::Moment, 4}, {"is_removed", K::Value, 5}, {"models", K::Ids, 0},
         {"notebooks", K::Nested, 1}, {"owner", K::Value, 6}}));
    dataset_layout = new Layout(make_layout(
        {"dataset_id", "project_id", "name", "created", "modified", "is_removed", "location", "status", "source_url",
         "exists_on_disk", "is_kestrova_sourced", "type"},
        {{"dataset_id", K::Value, 0}, {"project", K::Value, 1}, {"name", K::Value, 2}, {"created", K::Moment, 3},
         {"modified", K::Moment, 4}, {"is_removed", K::Value, 5}, {"location", K::Value, 6}, {"status", K::Value, 7},
         {"models", K::Ids, 0}, {"source_url", K::Value, 8}, {"exists_on_disk", K::Value, 9},
         {"is_kestrova_sourced", K::Value, 10}, {"type", K::Value, 11}}));
    model_layout = new Layout(make_layout(
        {"model_id", "project_id", "name", "created", "updated", "is_removed", "saved_by", "location",
         "saved_version_location"},
        {{"model_id", K::Value, 0}, {"project", K::Value, 1}, {"name", K::Value, 2}, {"created", K::Moment, 3},
         {"updated", K::Moment, 4}, {"is_removed", K::Value, 5}, {"saved_by", K::Value, 6}, {"location", K::Value, 7},
         {"saved_version_location", K::Value, 8}, {"datasets", K::Ids, 0}}));

    mod.def("project_list", &project_list, py::arg("queryset"));
    mod.def("notebook_list", &notebook_list, py::arg("queryset"));
    mod.def("dataset_list", &dataset_list, py::arg("queryset"));
    mod.def("model_list", &model_list, py::arg("queryset"));
}
