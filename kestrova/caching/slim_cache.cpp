// kestrova.caching.slim_cache: a key/value cache bounded by a number of entries and pruned by
// least-recent use. Keys are unique keys, typically the hash of a layer spec and its
// dependencies.
//
// A hit must cost about what a dictionary lookup costs, so the three classes are native records
// and their methods are called by CPython directly. They still behave as the plain classes they
// describe: every attribute can be read and replaced, a subclass's override is the one called,
// and `ListEntry` and `DoublyLinkedList` are looked up in the module when instances are made.
// Each step below reads like the Python it stands for; it takes the direct road only where the
// object at hand is exactly one of ours, and goes through attribute lookup and method calls
// otherwise.
#include "ks/toolkit.hpp"

namespace py = pybind11;
using ks::Ref;

namespace {

ks::ModuleRef mod;
PyObject* globals;  // the module's namespace

enum EntryField { KEY, VALUE, PREV, NEXT };
enum ListField { HEAD, TAIL };
enum CacheField { MAP, LIST, MAX_SIZE };

PyTypeObject* ListEntryType;
PyTypeObject* DoublyLinkedListType;
PyTypeObject* SlimCacheType;

struct Names {
    PyObject *key, *value, *prev, *next_, *head, *tail, *map, *list, *max_size;
    PyObject *push, *move_up, *drop_tail, *insert_and_maybe_purge;
} names;

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;  // kept for the life of the process
}

// ---------------------------------------------------------------------------------------------
// Attribute access: a record's own field when `obj` is exactly that record class, getattr and
// setattr otherwise (which also raise the AttributeError of a deleted field).

#define KS_HOT inline __attribute__((always_inline))

KS_HOT PyObject* get_attr(PyObject* obj, PyTypeObject* type, int field, PyObject* name) {
    if (Py_TYPE(obj) == type) {
        if (PyObject* value = ks::record_field(obj, field)) return Py_NewRef(value);
    }
    return PyObject_GetAttr(obj, name);
}

KS_HOT int set_attr(PyObject* obj, PyTypeObject* type, int field, PyObject* name, PyObject* value) {
    if (Py_TYPE(obj) == type) {
        Py_XSETREF(ks::record_field(obj, field), Py_NewRef(value));
        return 0;
    }
    return PyObject_SetAttr(obj, name, value);
}

KS_HOT PyObject* entry_get(PyObject* entry, EntryField f) {
    static PyObject* const* field_names[] = {&names.key, &names.value, &names.prev, &names.next_};
    return get_attr(entry, ListEntryType, f, *field_names[f]);
}

KS_HOT int entry_set(PyObject* entry, EntryField f, PyObject* value) {
    static PyObject* const* field_names[] = {&names.key, &names.value, &names.prev, &names.next_};
    return set_attr(entry, ListEntryType, f, *field_names[f], value);
}

KS_HOT PyObject* list_get(PyObject* list, ListField f) {
    return get_attr(list, DoublyLinkedListType, f, f == HEAD ? names.head : names.tail);
}

KS_HOT int list_set(PyObject* list, ListField f, PyObject* value) {
    return set_attr(list, DoublyLinkedListType, f, f == HEAD ? names.head : names.tail, value);
}

KS_HOT PyObject* cache_get(PyObject* cache, CacheField f) {
    static PyObject* const* field_names[] = {&names.map, &names.list, &names.max_size};
    return get_attr(cache, SlimCacheType, f, *field_names[f]);
}

KS_HOT int cache_set(PyObject* cache, CacheField f, PyObject* value) {
    static PyObject* const* field_names[] = {&names.map, &names.list, &names.max_size};
    return set_attr(cache, SlimCacheType, f, *field_names[f], value);
}

// The module's version of CPython's global-name cache: a name is looked up again only when the
// module's namespace has changed since the last lookup (a dict's version tag changes with every
// modification and is never reused), so a rebound `ListEntry` is seen at its next use.
struct Global {
    PyObject* name;
    uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed from the namespace, valid while the version holds
};

Global entry_class, list_class;

inline uint64_t version_of(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;  // deprecated from 3.12 on: every use looks the name up again
#endif
}

// The object bound to the global now (a borrowed reference).
PyObject* global(Global& g) {
    uint64_t version = version_of(globals);
    if (g.value && version != 0 && g.version == version) return g.value;
    PyObject* value = PyDict_GetItemWithError(globals, g.name);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", g.name);
        g.value = nullptr;
        return nullptr;
    }
    g.version = version;
    g.value = value;
    return value;
}

// `self.<method>(args...)`, where `args[0]` is self.
PyObject* call_method(PyObject* name, PyObject* const* args, size_t nargs) {
    return PyObject_VectorcallMethod(name, const_cast<PyObject**>(args), nargs, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The direct roads stand for the classes' own methods: they are taken only while the class still
// holds them. A method replaced on the class (as mock.patch.object does) is then called, as
// Python would call it, until the original is put back. A class's version tag changes with
// every change to the class or its bases, so the check is one comparison while nothing changes.

struct Original {
    PyTypeObject** type;
    PyObject** name;
    PyObject* method = nullptr;  // the class's own, looked up at load and kept
    unsigned int tag = 0;        // the class's version tag when the method was last found there
};

Original original_push{&DoublyLinkedListType, &names.push};
Original original_move_up{&DoublyLinkedListType, &names.move_up};
Original original_drop_tail{&DoublyLinkedListType, &names.drop_tail};
Original original_insert{&SlimCacheType, &names.insert_and_maybe_purge};

void remember(Original& original) {
    original.method = _PyType_Lookup(*original.type, *original.name);
    Py_XINCREF(original.method);
}

__attribute__((noinline)) bool look_again(Original& original) {
    PyTypeObject* type = *original.type;
    if (_PyType_Lookup(type, *original.name) != original.method) {
        original.tag = 0;
        return false;
    }
    original.tag = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
    return true;
}

KS_HOT bool still_original(Original& original) {
    unsigned int tag = (*original.type)->tp_version_tag;
    return (tag != 0 && tag == original.tag) || look_again(original);
}

// `ListEntry(key, value)` may skip `__init__` only while it is the class's own: assigning
// `__init__` (or `__new__`) on the class replaces the type's slot, and putting ours back restores it.
int entry_init(PyObject* self, PyObject* args, PyObject* kwargs);
newfunc entry_new;  // the class's `__new__` slot as made at load

KS_HOT bool entry_construction_is_original() {
    return ListEntryType->tp_init == entry_init && ListEntryType->tp_new == entry_new;
}

// ---------------------------------------------------------------------------------------------
// The map: a dict, or whatever mapping was put in its place.

PyObject* map_lookup(PyObject* map, PyObject* key, int* found) {
    if (PyDict_CheckExact(map)) {
        PyObject* value = PyDict_GetItemWithError(map, key);
        if (value) {
            *found = 1;
            return Py_NewRef(value);
        }
        *found = PyErr_Occurred() ? -1 : 0;
        return nullptr;
    }
    *found = PySequence_Contains(map, key);
    if (*found <= 0) return nullptr;
    PyObject* value = PyObject_GetItem(map, key);
    if (!value) *found = -1;
    return value;
}

int map_contains(PyObject* map, PyObject* key) {
    return PyDict_CheckExact(map) ? PyDict_Contains(map, key) : PySequence_Contains(map, key);
}

int map_store(PyObject* map, PyObject* key, PyObject* value) {
    return PyDict_CheckExact(map) ? PyDict_SetItem(map, key, value) : PyObject_SetItem(map, key, value);
}

int map_delete(PyObject* map, PyObject* key) {
    return PyDict_CheckExact(map) ? PyDict_DelItem(map, key) : PyObject_DelItem(map, key);
}

// ---------------------------------------------------------------------------------------------
// ListEntry

ks::Parameters* entry_init_params;

int entry_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[2];
    if (!entry_init_params->bind(args, kwargs, a)) return -1;
    if (entry_set(self, KEY, a[0]) < 0 || entry_set(self, VALUE, a[1]) < 0) return -1;
    if (entry_set(self, PREV, Py_None) < 0 || entry_set(self, NEXT, Py_None) < 0) return -1;
    return 0;
}

// `ListEntry(key, value)`
PyObject* new_entry(PyObject* key, PyObject* value) {
    PyObject* cls = global(entry_class);
    if (cls == reinterpret_cast<PyObject*>(ListEntryType) && entry_construction_is_original()) {
        return ks::new_record<4>(ListEntryType, {key, value, Py_None, Py_None});
    }
    if (!cls) return nullptr;
    Ref keep(Py_NewRef(cls));
    PyObject* args[] = {key, value};
    return PyObject_Vectorcall(cls, args, 2, nullptr);
}

// ---------------------------------------------------------------------------------------------
// DoublyLinkedList: the recency order, most recent at the head.

ks::Parameters *list_init_params, *push_params, *drop_tail_params, *move_up_params;

int list_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (!list_init_params->bind(args, kwargs, nullptr)) return -1;
    if (list_set(self, HEAD, Py_None) < 0 || list_set(self, TAIL, Py_None) < 0) return -1;
    return 0;
}

PyObject* push(PyObject* self, PyObject* key, PyObject* value) {
    Ref entry(new_entry(key, value));
    if (!entry) return nullptr;
    Ref head(list_get(self, HEAD));
    if (!head || entry_set(entry, NEXT, head) < 0) return nullptr;
    if (head != Py_None && entry_set(head, PREV, entry) < 0) return nullptr;
    Ref tail(list_get(self, TAIL));
    if (!tail || (tail == Py_None && list_set(self, TAIL, entry) < 0)) return nullptr;
    if (list_set(self, HEAD, entry) < 0) return nullptr;
    return entry.release();
}

PyObject* drop_tail(PyObject* self) {
    Ref dropped(list_get(self, TAIL));
    if (!dropped) return nullptr;
    Ref prev(entry_get(dropped, PREV));
    if (!prev) return nullptr;
    if (prev != Py_None) {
        if (list_set(self, TAIL, prev) < 0 || entry_set(prev, NEXT, Py_None) < 0) return nullptr;
    } else {
        if (list_set(self, HEAD, Py_None) < 0 || list_set(self, TAIL, Py_None) < 0) return nullptr;
    }
    // The dropped entry keeps its own links.
    return dropped.release();
}

// `list.push(key, value)`, with the list's own method when it is not exactly ours.
PyObject* call_push(PyObject* list, PyObject* key, PyObject* value) {
    if (Py_TYPE(list) == DoublyLinkedListType && still_original(original_push)) return push(list, key, value);
    PyObject* args[] = {list, key, value};
    return call_method(names.push, args, 3);
}

PyObject* move_up(PyObject* self, PyObject* entry) {
    Ref prev(entry_get(entry, PREV));
    if (!prev) return nullptr;
    Ref next(entry_get(entry, NEXT));
    if (!next) return nullptr;
    if (prev != Py_None && entry_set(prev, NEXT, next) < 0) return nullptr;
    if (next != Py_None && entry_set(next, PREV, prev) < 0) return nullptr;
    Ref head(list_get(self, HEAD));
    if (!head || (head == entry && list_set(self, HEAD, next) < 0)) return nullptr;
    Ref tail(list_get(self, TAIL));
    if (!tail || (tail == entry && list_set(self, TAIL, prev) < 0)) return nullptr;
    Ref key(entry_get(entry, KEY));
    if (!key) return nullptr;
    Ref value(entry_get(entry, VALUE));
    if (!value) return nullptr;
    return call_push(self, key, value);
}

PyObject* call_move_up(PyObject* list, PyObject* entry) {
    if (Py_TYPE(list) == DoublyLinkedListType && still_original(original_move_up)) return move_up(list, entry);
    PyObject* args[] = {list, entry};
    return call_method(names.move_up, args, 2);
}

PyObject* call_drop_tail(PyObject* list) {
    if (Py_TYPE(list) == DoublyLinkedListType && still_original(original_drop_tail)) return drop_tail(list);
    PyObject* args[] = {list};
    return call_method(names.drop_tail, args, 1);
}

PyObject* push_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!push_params->bind(args, nargs, kwnames, a)) return nullptr;
    return push(self, a[0], a[1]);
}

PyObject* drop_tail_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!drop_tail_params->bind(args, nargs, kwnames, nullptr)) return nullptr;
    return drop_tail(self);
}

PyObject* move_up_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!move_up_params->bind(args, nargs, kwnames, a)) return nullptr;
    return move_up(self, a[0]);
}

// `DoublyLinkedList()`
PyObject* new_list() {
    PyObject* cls = global(list_class);
    if (cls == reinterpret_cast<PyObject*>(DoublyLinkedListType)) {
        return ks::new_record<2>(DoublyLinkedListType, {Py_None, Py_None});
    }
    if (!cls) return nullptr;
    Ref keep(Py_NewRef(cls));
    return PyObject_CallNoArgs(cls);
}

// ---------------------------------------------------------------------------------------------
// SlimCache

ks::Parameters *cache_init_params, *put_params, *get_params, *insert_params;

int cache_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!cache_init_params->bind(args, kwargs, a)) return -1;
    Ref map(PyDict_New());
    if (!map || cache_set(self, MAP, map) < 0) return -1;
    Ref list(new_list());
    if (!list || cache_set(self, LIST, list) < 0) return -1;
    return cache_set(self, MAX_SIZE, a[0] ? a[0] : Py_None);
}

// `len(map) > max_size`, as Python compares them.
int over_bound(PyObject* map, PyObject* max_size) {
    Py_ssize_t size = PyDict_CheckExact(map) ? PyDict_GET_SIZE(map) : PyObject_Size(map);
    if (size < 0) return -1;
    if (PyLong_CheckExact(max_size)) {
        int overflow;
        long long bound = PyLong_AsLongLongAndOverflow(max_size, &overflow);
        if (bound == -1 && PyErr_Occurred()) return -1;
        return overflow < 0 || (overflow == 0 && size > bound);
    }
    Ref length(PyLong_FromSsize_t(size));
    return length ? PyObject_RichCompareBool(length, max_size, Py_GT) : -1;
}

PyObject*& field(PyObject* record, int i) {
    return ks::record_field(record, i);
}

bool is_entry(PyObject* obj) {
    return Py_TYPE(obj) == ListEntryType;
}

// `map[key] = list.move_up(entry)` for the cache of every hit: list and entries exactly ours, the
// list linked consistently around `entry`, and `entry` held by nobody but the map, the caller and
// the two links that reach it. A new entry made at the head and the old one freed would then be
// indistinguishable from the old one relinked at the head, which is what happens here, in place,
// with no allocation, no map store and no reference dropping to zero (so no code of anybody
// else's runs in between). Answers false, having changed nothing, when any of that does not hold.
bool relinked_in_place(PyObject* list, PyObject* entry) {
    if (Py_TYPE(list) != DoublyLinkedListType || !is_entry(entry)) return false;
    PyObject* prev = field(entry, PREV);
    PyObject* next = field(entry, NEXT);
    PyObject* head = field(list, HEAD);
    PyObject* tail = field(list, TAIL);
    if (!prev || !next || !head || !tail || !field(entry, KEY) || !field(entry, VALUE)) return false;
    if (prev == entry || next == entry) return false;
    if (Py_REFCNT(entry) != 4 || reinterpret_cast<ks::Record<4>*>(entry)->weakrefs) return false;
    bool first = prev == Py_None, last = next == Py_None;
    if (first ? head != entry : !(is_entry(prev) && field(prev, NEXT) == entry && head != entry)) return false;
    if (last ? tail != entry : !(is_entry(next) && field(next, PREV) == entry && tail != entry)) return false;
    if (!first && !(is_entry(head) && field(head, PREV) == Py_None)) return false;
    // What stands in for `list.move_up(entry)`, its `push` and `ListEntry(...)`: all three the originals.
    if (!still_original(original_move_up) || !still_original(original_push) || !entry_construction_is_original()) {
        return false;
    }
    if (global(entry_class) != reinterpret_cast<PyObject*>(ListEntryType)) {
        PyErr_Clear();  // the general road meets the same error again and raises it
        return false;
    }
    if (first) return true;  // already the most recent, and already linked as a new head would be

    // Unlink: the references to `entry` from its neighbours go over to each other.
    field(prev, NEXT) = Py_NewRef(next);
    if (last) {
        field(list, TAIL) = Py_NewRef(prev);
    } else {
        field(next, PREV) = Py_NewRef(prev);
    }
    Py_SET_REFCNT(entry, Py_REFCNT(entry) - 2);
    // Link in front of the old head: entry.prev = None, entry.next_ = head, head.prev = entry.
    Py_DECREF(prev);
    field(entry, PREV) = Py_NewRef(Py_None);
    Py_DECREF(next);
    field(entry, NEXT) = head;  // the list's reference to the old head moves here
    Py_DECREF(Py_None);
    field(head, PREV) = Py_NewRef(entry);
    field(list, HEAD) = Py_NewRef(entry);
    return true;
}

// `map[key] = list.move_up(map[key])`, given `entry = map[key]` (held by the caller) in the map of
// `cache`. The map is trusted to still hold `entry` only for the exact class, whose fields are read
// without running code: a subclass's `_list` (a property, a __getattr__) can have changed the map
// since the lookup while keeping the entry's count as it was.
int refresh(PyObject* cache, PyObject* map, PyObject* list, PyObject* key, PyObject* entry) {
    if (Py_TYPE(cache) == SlimCacheType && PyDict_CheckExact(map) && relinked_in_place(list, entry)) return 0;
    Ref head(call_move_up(list, entry));
    return head ? map_store(map, key, head) : -1;
}

int insert_and_maybe_purge(PyObject* self, PyObject* key, PyObject* value) {
    Ref map(cache_get(self, MAP));
    if (!map) return -1;
    int present;
    Ref entry(map_lookup(map, key, &present));
    if (present < 0) return -1;
    Ref list(cache_get(self, LIST));
    if (!list) return -1;
    // A present key only becomes the most recent: the value stored first stays.
    if (present) {
        if (refresh(self, map, list, key, entry) < 0) return -1;
    } else {
        Ref head(call_push(list, key, value));
        if (!head || map_store(map, key, head) < 0) return -1;
    }

    Ref max_size(cache_get(self, MAX_SIZE));
    if (!max_size) return -1;
    if (max_size == Py_None) return 0;
    int over = over_bound(map, max_size);
    if (over <= 0) return over;
    Ref dropped(call_drop_tail(list));
    if (!dropped) return -1;
    Ref dropped_key(entry_get(dropped, KEY));
    if (!dropped_key) return -1;
    return map_delete(map, dropped_key);
}

PyObject* insert_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!insert_params->bind(args, nargs, kwnames, a)) return nullptr;
    if (insert_and_maybe_purge(self, a[0], a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject* put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!put_params->bind(args, nargs, kwnames, a)) return nullptr;
    if (Py_TYPE(self) == SlimCacheType && still_original(original_insert)) {
        if (insert_and_maybe_purge(self, a[0], a[1]) < 0) return nullptr;
    } else {
        PyObject* call[] = {self, a[0], a[1]};
        Ref result(call_method(names.insert_and_maybe_purge, call, 3));
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!get_params->bind(args, nargs, kwnames, a)) return nullptr;
    PyObject* key = a[0];
    if (key == Py_None) Py_RETURN_NONE;
    Ref map(cache_get(self, MAP));
    if (!map) return nullptr;
    int present;
    Ref entry(map_lookup(map, key, &present));
    if (present < 0) return nullptr;
    if (!present) Py_RETURN_NONE;
    Ref value(entry_get(entry, VALUE));
    if (!value) return nullptr;
    Ref list(cache_get(self, LIST));
    if (!list) return nullptr;
    if (refresh(self, map, list, key, entry) < 0) return nullptr;
    return value.release();
}

int contains(PyObject* self, PyObject* key) {
    if (key == Py_None) return 0;
    Ref map(cache_get(self, MAP));
    return map ? map_contains(map, key) : -1;
}

Py_ssize_t length(PyObject* self) {
    Ref map(cache_get(self, MAP));
    return map ? PyObject_Size(map) : -1;
}

PyObject* size(PyObject* self, void*) {
    Py_ssize_t n = PyObject_Size(self);
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

}  // namespace

PYBIND11_MODULE(slim_cache, m) {
    mod.bind(m);
    globals = PyModule_GetDict(m.ptr());
    entry_class.name = intern("ListEntry");
    list_class.name = intern("DoublyLinkedList");
    names = {intern("key"), intern("value"), intern("prev"), intern("next_"), intern("head"), intern("tail"),
             intern("_map"), intern("_list"), intern("_max_size"), intern("push"), intern("move_up"),
             intern("drop_tail"), intern("_insert_and_maybe_purge")};
    // Made once per process, like the classes that use them.
    entry_init_params = new ks::Parameters("ListEntry.__init__", {"key", "value"});
    list_init_params = new ks::Parameters("DoublyLinkedList.__init__", {});
    push_params = new ks::Parameters("DoublyLinkedList.push", {"key", "value"});
    drop_tail_params = new ks::Parameters("DoublyLinkedList.drop_tail", {});
    move_up_params = new ks::Parameters("DoublyLinkedList.move_up", {"entry"});
    cache_init_params = new ks::Parameters("SlimCache.__init__", {"max_size"}, 0);
    put_params = new ks::Parameters("SlimCache.put", {"key", "value"});
    get_params = new ks::Parameters("SlimCache.get", {"key"});
    insert_params = new ks::Parameters("SlimCache._insert_and_maybe_purge", {"key", "value"});

    mod.import("logging");
    py::object BaseCache = mod.from("kestrova.caching.base", "BaseCache");
    mod.module_logger();

    ListEntryType = ks::record_class<4>(mod, {
        "kestrova.caching.slim_cache.ListEntry",
        "ListEntry(key, value)\n--\n\n",
        {"key", "value", "prev", "next_"},
        {},
        {},
        {{Py_tp_init, reinterpret_cast<void*>(entry_init)}},
        {},
    });
    entry_new = ListEntryType->tp_new;

    DoublyLinkedListType = ks::record_class<2>(mod, {
        "kestrova.caching.slim_cache.DoublyLinkedList",
        "DoublyLinkedList()\n--\n\n",
        {"head", "tail"},
        {
            ks::fast_method("push", push_method, "push($self, /, key, value)\n--\n\n"),
            ks::fast_method("drop_tail", drop_tail_method, "drop_tail($self, /)\n--\n\n"),
            ks::fast_method("move_up", move_up_method, "move_up($self, /, entry)\n--\n\n"),
        },
        {},
        {{Py_tp_init, reinterpret_cast<void*>(list_init)}},
        {},
    });

    SlimCacheType = ks::record_class<3>(mod, {
        "kestrova.caching.slim_cache.SlimCache",
        "SlimCache(max_size=None)\n--\n\nUses LRU for pruning",
        {"_map", "_list", "_max_size"},
        {
            ks::fast_method("put", put, "put($self, /, key, value)\n--\n\nInserts a key/value pair into the cache."),
            ks::fast_method("get", get,
                            "get($self, /, key)\n--\n\nReturns a value if the key is present, None otherwise."),
            ks::fast_method("_insert_and_maybe_purge", insert_method,
                            "_insert_and_maybe_purge($self, /, key, value)\n--\n\n"),
        },
        {{"size", size, nullptr, nullptr, nullptr}},
        {
            {Py_tp_init, reinterpret_cast<void*>(cache_init)},
            {Py_sq_contains, reinterpret_cast<void*>(contains)},
            {Py_sq_length, reinterpret_cast<void*>(length)},
        },
        {BaseCache},
    });

    for (Original* original : {&original_push, &original_move_up, &original_drop_tail, &original_insert}) {
        remember(*original);
    }
}
