"""Dataset settings: parsing, the content hash and what the session worker reads."""
import collections
import hashlib
import json

import pytest

from kestrova.data.settings import DatasetSettings

SETTINGS = {
    "datasetId": 7,
    "featureSpecs": {
        "review": {"iotype": "input", "datatype": "text", "preprocessing": {}},
        "photo": {"iotype": "Input", "datatype": "Image", "preprocessing": {"augmentation": {"repeats": 3}}},
        "mask": {"iotype": "target", "datatype": "mask", "preprocessing": {"augmentation": {"repeats": 2}}},
        "spare": {"iotype": "do not use", "datatype": "image", "preprocessing": {"augmentation": {"repeats": 9}}},
    },
}


def test_attributes():
    settings = DatasetSettings.from_dict(SETTINGS)
    assert settings.dataset_id == 7
    assert [f.name for f in settings.used_features] == ["review", "photo", "mask"]
    assert settings.file_based_features == ["photo", "mask"]
    assert settings.num_recommended_repeats == 3
    assert settings.feature_specs["photo"].datatype == "image"
    empty = DatasetSettings.from_dict({})
    assert (empty.dataset_id, empty.file_based_features, empty.num_recommended_repeats) == (None, [], 1)


def test_hash_is_content_based():
    a = DatasetSettings.from_dict(SETTINGS)
    reordered = {"featureSpecs": dict(reversed(list(SETTINGS["featureSpecs"].items()))), "datasetId": 7}
    assert a.compute_hash() == DatasetSettings.from_dict(reordered).compute_hash()
    assert a == DatasetSettings.from_dict(reordered)
    changed = dict(SETTINGS, datasetId=8)
    assert a.compute_hash() != DatasetSettings.from_dict(changed).compute_hash()
    # Parsing copies: changing the caller's dictionary afterwards changes nothing.
    settings_dict = {"datasetId": 1, "featureSpecs": {}}
    parsed = DatasetSettings.from_dict(settings_dict)
    before = parsed.compute_hash()
    settings_dict["datasetId"] = 2
    assert parsed.compute_hash() == before


@pytest.mark.parametrize("settings_dict", [
    SETTINGS,
    {"datasetId": 1.5, "featureSpecs": {"a\u00e9\U0001f600\n\"": {"iotype": None, "note": [True, -0.0, "\x01"]}}},
    # Forms the native writer leaves to json: the same text all the same.
    collections.OrderedDict(SETTINGS),
    {"datasetId": 7, "featureSpecs": {}, "extra": {3: "a key that is not text"}},
])
def test_hash_is_of_the_canonical_json_text(settings_dict):
    text = json.dumps(settings_dict, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    assert DatasetSettings.from_dict(settings_dict).compute_hash() == hashlib.sha256(text.encode()).hexdigest()


def test_hash_is_equal_in_another_process(fresh_python):
    here = DatasetSettings.from_dict(SETTINGS).compute_hash()
    proc = fresh_python(f"""
        from kestrova.data.settings import DatasetSettings
        print(DatasetSettings.from_dict({SETTINGS!r}).compute_hash())
    """, env={"PYTHONHASHSEED": "123"})
    assert proc.stdout.strip() == here


@pytest.mark.parametrize("settings_dict, message", [
    ([1, 2], "must be a mapping"),
    ({"featureSpecs": [1]}, "featureSpecs"),
    ({"featureSpecs": {"a": 3}}, "feature 'a'"),
    ({"featureSpecs": {"a": {"datatype": 5}}}, "datatype of feature 'a'"),
    ({"featureSpecs": {"a": {"preprocessing": "x"}}}, "preprocessing of feature 'a'"),
    ({"featureSpecs": {"a": {"iotype": "input", "preprocessing": {"augmentation": {"repeats": 0}}}}}, "repeats"),
    ({"datasetId": float("nan")}, "plain JSON"),
    ({"datasetId": object()}, "plain JSON"),
])
def test_refused(settings_dict, message):
    with pytest.raises(ValueError, match=message):
        DatasetSettings.from_dict(settings_dict)
