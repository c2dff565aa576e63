"""GraphSplitter against the same algorithm written in plain Python over networkx.

A generated layer graph of 20,000 layers (a few hundred models, each a tree of layers with some
merges) with 2,000 split layers is cut by both, taking turns in every round. networkx's own work
(building graphs, components, sub-graph copies) is common to both and is the floor; the rest is
node objects, their hashing and the walks over ids and edges.

Prints the best time per split of each and how many times faster GraphSplitter is. Target: at
least as fast as the plain-Python version.
"""
import contextlib
import gc
import io
import random
import sys
import time
import uuid

import networkx as nx

from kestrova.graph.splitter import GraphSplitter

LAYERS = 20_000
SPLIT_LAYERS = 2_000
MODELS = 400
ROUNDS = 5
TARGET = 1.0


class _PyNode:
    def __init__(self, id):
        self._id = id
        self._hash = hash((uuid.uuid4(), id))

    @property
    def id(self):
        return self._id

    def __hash__(self):
        return self._hash


class PyGraphSplitter:
    """The splitting algorithm, line for line, in Python."""

    def split(self, node_ids, edges_by_id, split_ids=None):
        graph = self._build_complete_graph(node_ids, edges_by_id)
        disjoint_graphs = self._get_disjoint_graphs(graph)
        subgraphs = self._get_subgraphs(disjoint_graphs, split_ids)
        result = []
        for subgraph in subgraphs:
            _node_ids = [n.id for n in subgraph.nodes]
            _edges_by_id = [(u.id, v.id) for u, v in subgraph.edges]
            result.append((_node_ids, _edges_by_id))
        return result

    def _build_complete_graph(self, node_ids, edges_by_id):
        id_to_node = {}
        graph = nx.DiGraph()
        for id1, id2 in edges_by_id:
            if id1 not in id_to_node:
                id_to_node[id1] = _PyNode(id1)
            if id2 not in id_to_node:
                id_to_node[id2] = _PyNode(id2)
            graph.add_edge(id_to_node[id1], id_to_node[id2])
        for id_ in node_ids:
            if id_ not in id_to_node:
                id_to_node[id_] = _PyNode(id_)
            graph.add_node(id_to_node[id_])
        return graph

    def _get_disjoint_graphs(self, graph):
        return [graph.subgraph(nodes).copy() for nodes in nx.weakly_connected_components(graph)]

    def _get_subgraphs(self, disjoint_graphs, split_ids):
        if split_ids is None:
            return disjoint_graphs
        all_subgraphs = []
        for graph in disjoint_graphs:
            new_edges = []
            for edge in graph.edges:
                node1, node2 = edge
                if node1.id in split_ids:
                    print("replacing edge!")
                    edge = (_PyNode(node1.id), node2)
                new_edges.append(edge)
            isolated_nodes = [node for node in graph.nodes if len(list(graph.neighbors(node))) == 0]
            new_graph = nx.DiGraph()
            new_graph.add_edges_from(new_edges)
            new_graph.add_nodes_from(isolated_nodes)
            all_subgraphs.extend(self._get_disjoint_graphs(new_graph))
        return all_subgraphs


def generate(seed=7):
    """Layer ids, edges and split ids of MODELS models with LAYERS layers in all."""
    rng = random.Random(seed)
    ids = [f"layer-{i:05d}" for i in range(LAYERS)]
    edges = []
    per_model = LAYERS // MODELS
    for start in range(0, LAYERS, per_model):
        model = ids[start:start + per_model]
        for i in range(1, len(model)):
            edges.append((model[rng.randrange(max(0, i - 4), i)], model[i]))
            if i > 2 and rng.random() < 0.2:  # a merge of two branches
                edges.append((model[rng.randrange(0, i - 1)], model[i]))
    with_outputs = sorted({source for source, _ in edges})
    split_ids = set(rng.sample(with_outputs, SPLIT_LAYERS))
    return ids, edges, split_ids


def canonical(result):
    return sorted((sorted(ids), sorted(edges)) for ids, edges in result)


def main():
    ids, edges, split_ids = generate()
    splitters = {"GraphSplitter": GraphSplitter(), "plain Python": PyGraphSplitter()}
    best = dict.fromkeys(splitters, float("inf"))
    results = {}
    for _ in range(ROUNDS):
        for name, splitter in splitters.items():
            gc.collect()
            with contextlib.redirect_stdout(io.StringIO()) as out:
                start = time.perf_counter()
                results[name] = splitter.split(ids, edges, split_ids)
                elapsed = time.perf_counter() - start
            best[name] = min(best[name], elapsed)
            printed = out.getvalue().count("replacing edge!\n")
    if canonical(results["GraphSplitter"]) != canonical(results["plain Python"]):
        print("the two splitters disagree", file=sys.stderr)
        return 1
    ratio = best["plain Python"] / best["GraphSplitter"]
    print(f"{LAYERS} layers, {len(edges)} edges, {len(split_ids)} split layers: "
          f"{len(results['GraphSplitter'])} pieces, {printed} edges re-attached")
    for name, seconds in best.items():
        print(f"  {name:<14} {seconds * 1000:8.1f} ms per split (best of {ROUNDS})")
    verdict = "ok" if ratio >= TARGET else "BELOW TARGET"
    print(f"  GraphSplitter is {ratio:.2f}x the plain-Python version (target >= {TARGET:.1f}x): {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
