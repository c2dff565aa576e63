"""The graph splitter on real networkx graphs.

The order of ids and edges inside a piece follows node hashes, which are random, so pieces are
compared as multisets, and the order of pieces only where it is fixed (by component).
"""
import pickle
import uuid
from collections import Counter

import networkx
import pytest

import hostile

from kestrova.graph import splitter
from kestrova.graph.splitter import GraphSplitter, _Node


def piece(ids, edges):
    return (frozenset(Counter(ids).items()), frozenset(Counter(edges).items()))


def pieces(result):
    """The result as a multiset of pieces, each piece a multiset of ids and one of edges."""
    return Counter(piece(ids, edges) for ids, edges in result)


def split(capsys, nodes, edges, split_ids=None):
    result = GraphSplitter().split(nodes, edges, split_ids)
    printed = capsys.readouterr().out
    assert set(printed.splitlines()) <= {"replacing edge!"}
    return result, printed.count("replacing edge!\n")


class TestModule:
    def test_load_binds_networkx_uuid_and_the_two_classes_in_order(self):
        names = [n for n in vars(splitter) if not n.startswith("__")]
        assert names == ["nx", "uuid", "_Node", "GraphSplitter"]
        assert splitter.nx is networkx and splitter.uuid is uuid
        for cls in (_Node, GraphSplitter):
            assert cls.__bases__ == (object,)
            assert cls.__module__ == "kestrova.graph.splitter"

    def test_nodes_hash_by_their_stored_hash_and_equal_only_themselves(self):
        a, b = _Node("x"), _Node("x")
        assert a.id == "x" and a._id == "x"
        assert hash(a) == a._hash and hash(a) != hash(b)
        assert a == a and a != b and len({a, b}) == 2
        a._hash = 12345
        assert hash(a) == 12345
        with pytest.raises(AttributeError):
            a.id = "y"

    def test_node_hash_is_that_of_a_fresh_uuid_with_the_id(self, monkeypatch):
        fixed = uuid.UUID(int=7)
        monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
        assert _Node(("L", 1))._hash == hash((fixed, ("L", 1)))

    @pytest.mark.parametrize("args, kwargs, message", [
        ((), {}, "missing 1 required positional argument: 'id'"),
        (("a", "b"), {}, "takes 2 positional arguments but 3 were given"),
        ((), {"ident": 1}, "unexpected keyword argument 'ident'"),
    ])
    def test_node_takes_exactly_one_id(self, args, kwargs, message):
        with pytest.raises(TypeError, match=message):
            _Node(*args, **kwargs)

    def test_node_of_an_unhashable_id_fails_on_hashing(self):
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            _Node(["a"])


class TestSplit:
    def test_worked_example_with_and_without_split_ids(self, capsys):
        nodes = ["A", "B", "C", "D", "E", "X"]
        edges = [("A", "B"), ("B", "C"), ("B", "D"), ("D", "E")]
        result, printed = split(capsys, nodes, edges, ["B"])
        assert printed == 2
        assert result[-1] == (["X"], [])
        assert pieces(result[:-1]) == pieces([
            (["A", "B"], [("A", "B")]),
            (["B", "C"], [("B", "C")]),
            (["B", "D", "E"], [("B", "D"), ("D", "E")]),
        ])
        result, printed = split(capsys, nodes, edges)
        assert printed == 0
        assert len(result) == 2 and result[1] == (["X"], [])
        assert pieces(result[:1]) == pieces([(["A", "B", "C", "D", "E"], edges)])

    @pytest.mark.parametrize("nodes, edges, split_ids, expected, printed", [
        # a chain through two split layers: each closes one piece and heads the next
        (["A", "S1", "S2", "B"], [("A", "S1"), ("S1", "S2"), ("S2", "B")], ["S1", "S2"],
         [(["A", "S1"], [("A", "S1")]), (["S1", "S2"], [("S1", "S2")]), (["S2", "B"], [("S2", "B")])], 2),
        # fan-out and fan-in below a split layer without inputs: one piece holding two copies of S
        (["S", "B", "C", "D"], [("S", "B"), ("S", "C"), ("B", "D"), ("C", "D")], ("S",),
         [(["S", "S", "B", "C", "D"], [("S", "B"), ("S", "C"), ("B", "D"), ("C", "D")])], 2),
        # a split layer with inputs stays upstream, and a copy heads each piece below it
        (["A", "S", "B", "C"], [("A", "S"), ("S", "B"), ("S", "C")], {"S"},
         [(["A", "S"], [("A", "S")]), (["S", "B"], [("S", "B")]), (["S", "C"], [("S", "C")])], 2),
    ])
    def test_cutting_at_split_layers(self, capsys, nodes, edges, split_ids, expected, printed):
        result, count = split(capsys, nodes, edges, split_ids)
        assert count == printed
        assert pieces(result) == pieces(expected)

    @pytest.mark.parametrize("nodes, edges, split_ids, expected, printed", [
        ([], [], None, [], 0),
        ([], [], ["a"], [], 0),
        (["a"], [], None, [(["a"], [])], 0),
        (["a"], [], ["a"], [(["a"], [])], 0),
        # ids that occur only in edges are nodes too
        ([], [("a", "b")], None, [(["a", "b"], [("a", "b")])], 0),
        # a repeated id is one node, a repeated edge one edge
        (["a", "a", "b"], [("a", "b"), ["a", "b"]], None, [(["a", "b"], [("a", "b")])], 0),
        # split ids naming nothing, or a layer without outgoing edges, change nothing
        (["a", "b"], [("a", "b")], ["zz", "b"], [(["a", "b"], [("a", "b")])], 0),
        # an empty list of split ids is not None, but cuts nothing
        (["a", "b", "c"], [("a", "b")], [], [(["a", "b"], [("a", "b")]), (["c"], [])], 0),
        # a self loop on a split layer: the copy points at the layer itself
        (["s"], [("s", "s")], ["s"], [(["s", "s"], [("s", "s")])], 1),
        # ids are any hashable values, compared by value as dictionary keys
        ([1, (2, "x")], [(1, (2, "x")), (1.0, 3)], None, [([1, (2, "x"), 3], [(1, (2, "x")), (1, 3)])], 0),
    ])
    def test_degenerate_inputs(self, capsys, nodes, edges, split_ids, expected, printed):
        result, count = split(capsys, nodes, edges, split_ids)
        assert count == printed
        assert pieces(result) == pieces(expected)

    def test_components_come_in_the_order_their_first_node_entered_the_graph(self, capsys):
        result, _ = split(capsys, ["z", "y", "c"], [("a", "b"), ("c", "d")], None)
        assert [sorted(ids) for ids, _ in result] == [["a", "b"], ["c", "d"], ["z"], ["y"]]

    def test_ids_are_passed_through_as_the_callers_own_objects(self, capsys):
        first, second = ("t", 1), ("t", 2)
        result, _ = split(capsys, [], [(first, second)], [first])
        ((ids, edges),) = result
        assert any(i is first for i in ids) and edges[0][0] is first and edges[0][1] is second

    def test_generators_and_keywords(self, capsys):
        result = GraphSplitter().split(edges_by_id=(e for e in [("a", "b")]), node_ids=iter(["c"]),
                                       split_ids=("a",))
        assert capsys.readouterr().out == "replacing edge!\n"
        assert pieces(result) == pieces([(["a", "b"], [("a", "b")]), (["c"], [])])

    @pytest.mark.parametrize("nodes, edges, split_ids, error, message", [
        ([], [("a", "b", "c")], None, ValueError, r"too many values to unpack \(expected 2\)"),
        ([], [("a",)], None, ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([], [iter("a")], None, ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ([], [5], None, TypeError, "cannot unpack non-iterable int object"),
        ([["a"]], [], None, TypeError, "unhashable type: 'list'"),
        ([], [("a", ["b"])], None, TypeError, "unhashable type: 'list'"),
        (["a"], [("a", "b")], 3, TypeError, "not iterable"),
        (None, [], None, TypeError, "not iterable"),
    ])
    def test_failures_reach_the_caller(self, capsys, nodes, edges, split_ids, error, message):
        with pytest.raises(error, match=message):
            GraphSplitter().split(nodes, edges, split_ids)
        assert capsys.readouterr().out == ""

    def test_split_ids_without_membership_fail_only_when_an_edge_is_tested(self, capsys):
        assert GraphSplitter().split(["a"], [], 3) == [(["a"], [])]


class TestSteps:
    def test_split_calls_its_three_steps_on_the_instance_in_order(self):
        calls = []

        class Recording(GraphSplitter):
            def _build_complete_graph(self, node_ids, edges_by_id):
                calls.append(("build", node_ids, edges_by_id))
                return super()._build_complete_graph(node_ids, edges_by_id)

            def _get_disjoint_graphs(self, graph):
                calls.append(("disjoint", type(graph)))
                return super()._get_disjoint_graphs(graph)

            def _get_subgraphs(self, disjoint_graphs, split_ids):
                calls.append(("cut", len(disjoint_graphs), split_ids))
                return super()._get_subgraphs(disjoint_graphs, split_ids)

        nodes, edges = ["a"], [("a", "b")]
        Recording().split(nodes, edges)
        assert calls == [("build", nodes, edges), ("disjoint", networkx.DiGraph), ("cut", 1, None)]

    def test_without_split_ids_the_components_are_returned_as_they_are(self):
        disjoint = [networkx.DiGraph()]
        assert GraphSplitter()._get_subgraphs(disjoint, None) is disjoint

    def test_complete_graph_has_one_node_per_id_in_order_of_appearance(self):
        graph = GraphSplitter()._build_complete_graph(["c", "a", "d"], [("a", "b"), ("c", "a")])
        assert [n.id for n in graph.nodes] == ["a", "b", "c", "d"]
        assert all(type(n) is _Node for n in graph.nodes)
        assert sorted((u.id, v.id) for u, v in graph.edges) == [("a", "b"), ("c", "a")]

    def test_components_are_independent_copies_holding_the_same_nodes(self):
        graph = GraphSplitter()._build_complete_graph(["x"], [("a", "b")])
        parts = GraphSplitter()._get_disjoint_graphs(graph)
        assert [sorted(n.id for n in p.nodes) for p in parts] == [["a", "b"], ["x"]]
        assert set(parts[0].nodes) <= set(graph.nodes)
        parts[0].remove_node(next(iter(parts[0].nodes)))
        assert graph.number_of_nodes() == 3

    def test_a_replacement_node_class_in_the_module_is_used(self, monkeypatch, capsys):
        made = []

        class Counted(_Node):
            def __init__(self, id):
                made.append(id)
                super().__init__(id)

        monkeypatch.setattr(splitter, "_Node", Counted)
        result = GraphSplitter().split(["a"], [("s", "a")], ["s"])
        assert made == ["s", "a", "s"]
        assert pieces(result) == pieces([(["s", "a"], [("s", "a")])])

    def test_printing_goes_through_the_module_print(self, monkeypatch):
        lines = []
        monkeypatch.setattr(splitter, "print", lines.append, raising=False)
        GraphSplitter().split([], [("s", "a"), ("s", "b")], ["s"])
        assert lines == ["replacing edge!", "replacing edge!"]


# -- hostile callers and objects (tests/hostile.py) --------------------------------------------

def transcribed_split(node_ids, edges_by_id, split_ids, node_class, emit):
    """The documented algorithm in Python: the reference for what the plug-in must do with the
    same node class; `emit` stands for the module's `print`."""
    id_to_node, graph = {}, networkx.DiGraph()
    for item in edges_by_id:
        id1, id2 = item
        for i in (id1, id2):
            if i not in id_to_node:
                id_to_node[i] = node_class(i)
        graph.add_edge(id_to_node[id1], id_to_node[id2])
    for i in node_ids:
        if i not in id_to_node:
            id_to_node[i] = node_class(i)
        graph.add_node(id_to_node[i])
    disjoint = lambda g: [g.subgraph(nodes).copy() for nodes in networkx.weakly_connected_components(g)]
    subgraphs = disjoint(graph)
    if split_ids is not None:
        cut = []
        for g in subgraphs:
            new_edges = []
            for node1, node2 in g.edges:
                if node1.id in split_ids:
                    emit("replacing edge!")
                    node1 = node_class(node1.id)
                new_edges.append((node1, node2))
            new_graph = networkx.DiGraph()
            new_graph.add_edges_from(new_edges)
            new_graph.add_nodes_from([n for n in g.nodes if not list(g.neighbors(n))])
            cut.extend(disjoint(new_graph))
        subgraphs = cut
    return [([n.id for n in g.nodes], [(u.id, v.id) for u, v in g.edges]) for g in subgraphs]


GRAPH = (["A", "B", "C", "X"], [("A", "B"), ("B", "C")], ["B"])


@pytest.mark.parametrize("builtins_of_caller", [
    {},                                                      # no print at all
    {"print": lambda *args: (_ for _ in ()).throw(AssertionError("the caller's print"))},
    __import__("types").MappingProxyType(vars(__import__("builtins"))),
], ids=["restricted", "callers own print", "mapping proxy"])
def test_print_is_the_modules_own_whoever_calls(capsys, builtins_of_caller):
    # Python code of the module would find `print` in its own built-ins, not in its caller's.
    scope = {"__builtins__": builtins_of_caller, "split": GraphSplitter().split, "graph": GRAPH}
    exec("result = split(*graph)", scope)
    assert capsys.readouterr().out == "replacing edge!\n"
    assert pieces(scope["result"]) == pieces(transcribed_split(*GRAPH, _Node, print))


class Wrapped(str):
    pass


def counting_init(made):
    original = _Node.__init__

    def __init__(self, id):
        made.append(id)
        original(self, id)
    return __init__


@pytest.mark.parametrize("member, replacement", [
    ("__init__", counting_init),
    ("id", lambda made: property(lambda self: made.append(self._id) or Wrapped(self._id))),
    ("__hash__", lambda made: lambda self: made.append(self) or 5),
])
def test_members_replaced_on_the_node_class_are_used(monkeypatch, capsys, member, replacement):
    made = []
    monkeypatch.setattr(_Node, member, replacement(made))
    native = GraphSplitter().split(*GRAPH)
    assert made
    by_python = transcribed_split(*GRAPH, _Node, print)
    capsys.readouterr()
    assert pieces(native) == pieces(by_python)
    assert [type(i) for ids, _ in native for i in ids] == [type(i) for ids, _ in by_python for i in ids]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_nodes_pickle_like_a_plain_class_under_every_protocol(protocol):
    node = _Node(("layer", "\ud800\x00"))
    copy = pickle.loads(pickle.dumps(node, protocol))
    assert type(copy) is _Node and (copy.id, copy._hash, hash(copy)) == (node.id, node._hash, hash(node))


@pytest.mark.parametrize("ids", [
    [hostile.RaisingKey("hash")],
    [hostile.RaisingKey("eq", hash_as=7), hostile.RaisingKey("eq", hash_as=7)],
    ["\ud800", "a\x00", "\x00"],
], ids=["hash raises", "eq raises", "surrogates and nul"])
def test_hostile_ids_behave_as_in_python(capsys, ids):
    def outcome(run):
        try:
            return pieces(run())
        except Exception as e:
            return type(e), e.args

    edges = list(zip(ids, ids[1:]))
    native = outcome(lambda: GraphSplitter().split(ids, edges, ids[:1]))
    python = outcome(lambda: transcribed_split(ids, edges, ids[:1], _Node, print))
    capsys.readouterr()
    assert native == python


def test_node_cycles_are_collected():
    def cycle():
        node = _Node("x")
        node._id = [node]
        return node

    assert hostile.collected(cycle)


def test_splits_keep_no_references(capsys):
    ids = ["a", "b", "c"]
    edges = [("a", "b"), ("b", "c")]
    split_ids, bad = ["b"], [("a",)]
    splitter_ = GraphSplitter()

    def calls():
        splitter_.split(ids, edges, split_ids)
        splitter_.split(ids, bad)

    assert hostile.leaked(calls, ids, edges, split_ids, bad, *ids, times=50) == [0] * 7
    capsys.readouterr()
