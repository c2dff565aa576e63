"""Payload codings of the analytics service's browser library: base64-encoded JSON."""
import base64
import json


def parse_b64_to_dict(data):
    """The payload of a "data" field: base64 (standard or URL-safe, padding optional) of JSON."""
    text = data.strip()
    text += "=" * (-len(text) % 4)
    decoded = base64.b64decode(text.replace("-", "+").replace("_", "/"), validate=True)
    payload = json.loads(decoded.decode("utf-8"))
    if not isinstance(payload, dict):
        raise ValueError("The analytics payload is not a JSON object")
    return payload


def url_encode_mixpanel_style_params(payload):
    """The query parameters that carry `payload` to the analytics service."""
    encoded = base64.b64encode(json.dumps(payload, separators=(",", ":")).encode("utf-8"))
    return {"data": encoded.decode("ascii")}


def parse_queryDict_to_dict(query):
    """A plain dictionary of a query's parameters (the last value of a repeated one)."""
    return {key: query.get(key) for key in query.keys()}
