// kestrova.graph.splitter: cuts a layer graph into independent pieces.
//
// Without split layers the pieces are the weakly connected components. A split layer closes the
// piece above it, and every edge that leaves it is re-attached to a fresh copy of it, so one copy
// heads each piece below it. One layer id can therefore stand for several graph nodes: a node
// hashes by a random value fixed at its creation and is equal only to itself.
//
// networkx does the graph work. Nodes are hashed on every dictionary operation networkx makes,
// so `_Node` is a native record whose hash is a field read; the walks over ids, edges and nodes
// run here rather than in Python loops.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;
using ks::Ref;

namespace {

ks::ModuleRef mod;
PyObject* globals;   // the module's namespace
PyObject* builtins;  // the namespace of the `builtins` module, where this module's names fall back

PyTypeObject* NodeType;
enum NodeField { ID, HASH };

struct Names {
    PyObject *id_field, *hash_field, *node_class, *uuid, *uuid4, *print, *replacing_edge;
} names;

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;  // kept for the life of the process
}

// A global of the module at call time, then a builtin, as a name in this module's Python code
// resolves: the module's own built-ins, whoever calls. A new reference, or nullptr with the
// error set (NameError when neither has it).
PyObject* global(PyObject* name) {
    // Borrowed values are taken at once: a key of either namespace may run code when compared.
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value || PyErr_Occurred()) return Py_XNewRef(value);
    value = PyDict_GetItemWithError(builtins, name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Py_XNewRef(value);
}

[[noreturn]] void raise() {
    throw py::error_already_set();
}

// `a, b = item`
std::pair<py::object, py::object> unpack2(py::handle item) {
    PyObject* values[2];
    if (!ks::unpack(item.ptr(), 2, values)) raise();
    return {py::reinterpret_steal<py::object>(values[0]), py::reinterpret_steal<py::object>(values[1])};
}

// ---------------------------------------------------------------------------------------------
// _Node

ks::Parameters* node_init_params;

// The direct roads below (a field read for `self._id` and `self._hash`, a record made without
// calling the class) stand for `_Node`'s own members: they are taken only while the class is
// as it was made. Any assignment to the class (its `__init__`, `id`, `__hash__`...) changes its
// version tag, and from then on everything goes through attribute lookup and calls.
unsigned int node_version;  // the class's version tag at load; 0 when it had none

inline bool node_class_intact() {
    return node_version != 0 && NodeType->tp_version_tag == node_version &&
           PyType_HasFeature(NodeType, Py_TPFLAGS_VALID_VERSION_TAG) && Py_IS_TYPE(NodeType, &PyType_Type);
}

inline bool is_plain_node(PyObject* obj) {
    return Py_TYPE(obj) == NodeType && node_class_intact();
}

// `node.<field>`
PyObject* node_field(PyObject* node, NodeField f, PyObject* name) {
    if (is_plain_node(node)) {
        if (PyObject* value = ks::record_field(node, f)) return Py_NewRef(value);
    }
    return PyObject_GetAttr(node, name);  // also the AttributeError of a deleted field
}

// hash((uuid.uuid4(), id)), as an int object.
PyObject* node_hash_of(PyObject* id) {
    Ref uuid(global(names.uuid));
    if (!uuid) return nullptr;
    Ref uuid4(PyObject_GetAttr(uuid, names.uuid4));
    if (!uuid4) return nullptr;
    Ref fresh(PyObject_CallNoArgs(uuid4));
    if (!fresh) return nullptr;
    Ref pair(PyTuple_Pack(2, fresh.get(), id));
    if (!pair) return nullptr;
    Py_hash_t hash = PyObject_Hash(pair);
    if (hash == -1 && PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(hash);
}

int node_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!node_init_params->bind(args, kwargs, a)) return -1;
    if (PyObject_SetAttr(self, names.id_field, a[0]) < 0) return -1;
    Ref hash(node_hash_of(a[0]));
    if (!hash) return -1;
    return PyObject_SetAttr(self, names.hash_field, hash);
}

// `__hash__` returns `_hash`, with what Python makes of an int that `__hash__` returns.
Py_hash_t node_hash(PyObject* self) {
    Ref value(node_field(self, HASH, names.hash_field));
    if (!value) return -1;
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
        return -1;
    }
    Py_hash_t hash = PyLong_AsSsize_t(value);
    if (hash == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        hash = PyLong_Type.tp_hash(value);
    }
    return hash == -1 ? -2 : hash;
}

// `node.id`
PyObject* node_id(PyObject* node) {
    if (is_plain_node(node)) return node_field(node, ID, names.id_field);
    static PyObject* id_name = intern("id");
    return PyObject_GetAttr(node, id_name);
}

// The `id` property: `self._id`.
PyObject* node_id_getter(PyObject* self, void*) {
    return node_field(self, ID, names.id_field);
}

// `_Node(id)`, looked up in the module at call time.
py::object make_node(PyObject* cls, PyObject* id) {
    if (cls == reinterpret_cast<PyObject*>(NodeType) && node_class_intact()) {
        Ref hash(node_hash_of(id));
        if (!hash) raise();
        PyObject* node = ks::new_record<2>(NodeType, {id, hash.get()});
        if (!node) raise();
        return py::reinterpret_steal<py::object>(node);
    }
    PyObject* node = PyObject_CallOneArg(cls, id);
    if (!node) raise();
    return py::reinterpret_steal<py::object>(node);
}

py::object node_id_of(py::handle node) {
    PyObject* id = node_id(node.ptr());
    if (!id) raise();
    return py::reinterpret_steal<py::object>(id);
}

// ---------------------------------------------------------------------------------------------
// GraphSplitter

// The node of `id`, made and stored the first time the id is met.
py::object node_for(py::dict& id_to_node, py::handle node_class, py::handle id) {
    PyObject* found = PyDict_GetItemWithError(id_to_node.ptr(), id.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) raise();
    py::object node = make_node(node_class.ptr(), id.ptr());
    if (PyDict_SetItem(id_to_node.ptr(), id.ptr(), node.ptr()) < 0) raise();
    return node;
}

py::object node_class() {
    PyObject* cls = global(names.node_class);
    if (!cls) raise();
    return py::reinterpret_steal<py::object>(cls);
}

py::object build_complete_graph(py::object /*self*/, py::object node_ids, py::object edges_by_id) {
    py::dict id_to_node;
    py::object graph = mod["nx"].attr("DiGraph")();
    py::object add_edge = graph.attr("add_edge");
    for (py::handle item : ks::walk(edges_by_id)) {
        auto [id1, id2] = unpack2(item);
        py::object cls = node_class();
        py::object node1 = node_for(id_to_node, cls, id1);
        py::object node2 = node_for(id_to_node, cls, id2);
        add_edge(node1, node2);
    }
    py::object add_node = graph.attr("add_node");
    for (py::handle id : ks::walk(node_ids)) {
        add_node(node_for(id_to_node, node_class(), id));
    }
    return graph;
}

py::object get_disjoint_graphs(py::object /*self*/, py::object graph) {
    py::list disjoint;
    py::object subgraph = graph.attr("subgraph");
    for (py::handle nodes : ks::walk(mod["nx"].attr("weakly_connected_components")(graph))) {
        disjoint.append(subgraph(nodes).attr("copy")());
    }
    return disjoint;
}

// Whether `node` has no successors in `graph` (`not list(graph.neighbors(node))`).
bool has_no_successors(py::handle neighbors, py::handle node) {
    Ref it(PyObject_GetIter(neighbors(node).ptr()));
    if (!it) raise();
    Ref first(PyIter_Next(it));
    if (PyErr_Occurred()) raise();
    return !first;
}

py::object get_subgraphs(py::object self, py::object disjoint_graphs, py::object split_ids) {
    if (split_ids.is_none()) return disjoint_graphs;
    py::list all_subgraphs;
    for (py::handle graph : ks::walk(disjoint_graphs)) {
        py::list new_edges;
        for (py::handle edge : ks::walk(graph.attr("edges"))) {
            auto [node1, node2] = unpack2(edge);
            py::object id = node_id_of(node1);
            if (ks::contains(split_ids, id)) {
                Ref print(global(names.print));
                if (!print) raise();
                Ref printed(PyObject_CallOneArg(print, names.replacing_edge));
                if (!printed) raise();
                new_edges.append(py::make_tuple(make_node(node_class().ptr(), node_id_of(node1).ptr()), node2));
            } else {
                new_edges.append(edge);
            }
        }
        py::list isolated_nodes;
        py::object neighbors = graph.attr("neighbors");
        for (py::handle node : ks::walk(graph.attr("nodes"))) {
            if (has_no_successors(neighbors, node)) isolated_nodes.append(node);
        }
        py::object new_graph = mod["nx"].attr("DiGraph")();
        new_graph.attr("add_edges_from")(new_edges);
        new_graph.attr("add_nodes_from")(isolated_nodes);
        py::object pieces = self.attr("_get_disjoint_graphs")(new_graph);
        // all_subgraphs.extend(pieces)
        if (PyList_SetSlice(all_subgraphs.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, pieces.ptr()) < 0) raise();
    }
    return all_subgraphs;
}

py::object split(py::object self, py::object node_ids, py::object edges_by_id, py::object split_ids) {
    py::object graph = self.attr("_build_complete_graph")(node_ids, edges_by_id);
    py::object disjoint_graphs = self.attr("_get_disjoint_graphs")(graph);
    py::object subgraphs = self.attr("_get_subgraphs")(disjoint_graphs, split_ids);
    py::list result;
    for (py::handle graph : ks::walk(subgraphs)) {
        py::list node_ids_of_piece;
        for (py::handle node : ks::walk(graph.attr("nodes"))) node_ids_of_piece.append(node_id_of(node));
        py::list edges_of_piece;
        for (py::handle edge : ks::walk(graph.attr("edges"))) {
            auto [source, target] = unpack2(edge);
            edges_of_piece.append(py::make_tuple(node_id_of(source), node_id_of(target)));
        }
        result.append(py::make_tuple(node_ids_of_piece, edges_of_piece));
    }
    return result;
}

}  // namespace

PYBIND11_MODULE(splitter, m) {
    mod.bind(m);
    globals = PyModule_GetDict(m.ptr());
    builtins = PyModule_GetDict(py::module_::import("builtins").inc_ref().ptr());  // kept for the process
    names = {intern("_id"),   intern("_hash"), intern("_Node"),          intern("uuid"),
             intern("uuid4"), intern("print"), intern("replacing edge!")};
    node_init_params = new ks::Parameters("_Node.__init__", {"id"});  // made once per process

    mod.import("networkx", "nx");
    mod.import("uuid");

    NodeType = ks::record_class<2>(mod, {
        "kestrova.graph.splitter._Node",
        "_Node(id)\n--\n\n",
        {"_id", "_hash"},
        {},
        {{"id", node_id_getter, nullptr, nullptr, nullptr}},
        {
            {Py_tp_init, reinterpret_cast<void*>(node_init)},
            {Py_tp_hash, reinterpret_cast<void*>(node_hash)},
        },
        {},
    });
    // A lookup gives the class its first version tag.
    _PyType_Lookup(NodeType, names.id_field);
    node_version = PyType_HasFeature(NodeType, Py_TPFLAGS_VALID_VERSION_TAG) ? NodeType->tp_version_tag : 0;

    ks::ClassBuilder(mod, "GraphSplitter")
        .method("split", &split, py::arg("node_ids"), py::arg("edges_by_id"), py::arg("split_ids") = py::none())
        .method("_build_complete_graph", &build_complete_graph, py::arg("node_ids"), py::arg("edges_by_id"))
        .method("_get_disjoint_graphs", &get_disjoint_graphs, py::arg("graph"))
        .method("_get_subgraphs", &get_subgraphs, py::arg("disjoint_graphs"), py::arg("split_ids"))
        .build();
}
