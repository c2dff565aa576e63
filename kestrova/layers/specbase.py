"""The typed form of one layer of a model graph.

A layer is stored in the graph's JSON form ("json network") as a dictionary with the keys of
`kestrova.graph.builder` and the type's own fields:

    {"type": "DeepLearningFC", "name": "dense_1",
     "backward_connections": [...], "forward_connections": [...],
     "Properties": {...}}

`LayerSpec.from_dict` and `LayerSpec.to_dict` move the common keys; each layer type's `LayerSpec`
subclass adds its own through the hooks `_from_dict_internal` and `_to_dict_internal`.

A layer class declares its fields as plain class attributes holding their defaults. The
constructor takes every field by keyword and keeps each passed one as an instance attribute; a
field not passed reads as the class attribute.
"""
from typing import Any, Dict, Optional


class LayerSpec:
    type_: Optional[str] = None

    # The common fields, read from and written to the common keys of a layer dictionary.
    id_ = None
    name = None
    backward_connections = ()
    forward_connections = ()

    _COMMON_FIELDS = ("id_", "name", "backward_connections", "forward_connections")

    def __init__(self, **fields):
        known = self.field_names()
        for key, value in fields.items():
            if key not in known:
                raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument '{key}'")
            setattr(self, key, value)

    @classmethod
    def field_names(cls):
        """The common fields, then the type's own, in the order the classes declare them."""
        names = list(cls._COMMON_FIELDS)
        for klass in reversed(cls.__mro__):
            if klass is object or klass is LayerSpec or klass is InnerLayerSpec:
                continue
            for key, value in vars(klass).items():
                if key.startswith("_") or key == "type_" or key in names:
                    continue
                if callable(value) or isinstance(value, (classmethod, staticmethod, property)):
                    continue
                names.append(key)
        return names

    @property
    def fields(self) -> Dict[str, Any]:
        return {key: getattr(self, key) for key in self.field_names()}

    @classmethod
    def from_dict(cls, id_, dict_: Dict[str, Any]) -> "LayerSpec":
        """Builds the spec of one layer from its "json network" layer dict."""
        if dict_.get("type", cls.type_) != cls.type_:
            raise ValueError(f"A layer of type {dict_.get('type')!r} is not a {cls.type_!r} layer")
        params = {
            "id_": id_,
            "name": dict_.get("name"),
            "backward_connections": tuple(dict_.get("backward_connections") or ()),
            "forward_connections": tuple(dict_.get("forward_connections") or ()),
        }
        return cls._from_dict_internal(id_, dict_, params)

    def to_dict(self) -> Dict[str, Any]:
        """Deconstructs the spec into its "json network" layer dict."""
        dict_ = {
            "type": self.type_,
            "name": self.name,
            "backward_connections": list(self.backward_connections),
            "forward_connections": list(self.forward_connections),
        }
        return self._to_dict_internal(dict_)

    # The type's own fields travel in the layer dictionary's "Properties", each under its field
    # name; a type with another layout overrides the two hooks.
    @classmethod
    def _own_field_names(cls):
        return [key for key in cls.field_names() if key not in LayerSpec._COMMON_FIELDS]

    @classmethod
    def _from_dict_internal(cls, id_, dict_, params):
        properties = dict_.get("Properties")
        if properties is not None:
            for key in cls._own_field_names():
                if key in properties:
                    params[key] = properties[key]
        return cls(**params)

    def _to_dict_internal(self, dict_):
        dict_["Properties"] = {key: getattr(self, key) for key in self._own_field_names()}
        return dict_

    def __eq__(self, other):
        if not isinstance(other, LayerSpec):
            return NotImplemented
        return type(self) is type(other) and self.fields == other.fields

    __hash__ = None

    def __repr__(self):
        return f"{type(self).__name__}(id_={self.id_!r}, name={self.name!r})"


class InnerLayerSpec(LayerSpec):
    """A layer between the model's inputs and outputs."""
