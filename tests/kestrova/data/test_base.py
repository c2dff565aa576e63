"""The data loader: metadata feature by feature through the real builders, and the stages."""
import pandas as pd
import pytest

from kestrova.data.base import DataLoader
from kestrova.data.settings import DatasetSettings

SETTINGS = DatasetSettings.from_dict({"datasetId": 1, "featureSpecs": {
    "review": {"iotype": "input", "datatype": "text"},
    "unused": {"iotype": "none", "datatype": "mystery"},
    "spam": {"iotype": "target", "datatype": "binary"},
}})
FRAME = pd.DataFrame({"review": ["Good food", "bad FOOD", None], "unused": [1, 2, 3],
                      "spam": ["ham", "Spam", "ham"]})


def test_metadata_and_progress(tf):
    reports = []

    def on_status_updated(status, feature_name, total_steps, steps_completed, index=None, size=None):
        reports.append((status, feature_name, total_steps, steps_completed, index, size))

    metadata = DataLoader.compute_metadata(FRAME, SETTINGS, num_repeats=1, on_status_updated=on_status_updated)
    assert list(metadata) == ["review", "spam"]
    assert metadata["spam"] == {"preprocessing": {"n_categories": 1}, "postprocessing": {}}
    tokenizer = tf.keras.preprocessing.text.tokenizer_from_json(metadata["review"]["preprocessing"]["tokenizer"])
    assert tokenizer.word_index == {"food": 1, "good": 2, "bad": 3}
    assert reports == [
        ("text", "review", 2, 1, None, None),
        ("text", "review", 2, 1, 0, 3), ("text", "review", 2, 1, 1, 3), ("text", "review", 2, 1, 2, 3),
        ("binary", "spam", 2, 2, None, None),
    ]
    assert DataLoader.compute_metadata(FRAME, SETTINGS) == metadata


def test_stages_from_metadata(tf):
    metadata = DataLoader.compute_metadata(FRAME, SETTINGS)
    loader = DataLoader(FRAME, SETTINGS, metadata=metadata)
    text = loader.get_preprocessing_pipeline("review")
    assert text is loader.get_preprocessing_pipeline("review")
    assert text(tf.constant("food food good")).numpy().tolist() == [0.0, 2.0, 1.0, 0.0]
    assert loader.get_preprocessing_pipeline("spam").metadata == {"n_categories": 1}
    assert loader.get_postprocessing_pipeline("spam") is None
    with pytest.raises(KeyError, match="nope"):
        loader.get_preprocessing_pipeline("nope")


@pytest.mark.parametrize("settings, message", [
    ({"featureSpecs": {"review": {"iotype": "input", "datatype": "mystery"}}}, "no pipeline for the data type 'mystery'"),
    ({"featureSpecs": {"gone": {"iotype": "input", "datatype": "text"}}}, "no column 'gone'"),
])
def test_errors(settings, message):
    with pytest.raises(ValueError, match=message):
        DataLoader.compute_metadata(FRAME, DatasetSettings.from_dict(settings))


def test_a_feature_name_is_logged_on_one_short_line(tf, caplog):
    # The name is the file's column and the caller's setting: it shapes no line of the log.
    name = "spam\n2026-01-01 00:00:00,000 - WARNING - forged " + "x" * 3000
    settings = DatasetSettings.from_dict({"datasetId": 1, "featureSpecs": {name: {"iotype": "target",
                                                                                  "datatype": "binary"}}})
    caplog.set_level("INFO", "kestrova.data.base")
    DataLoader.compute_metadata(pd.DataFrame({name: ["ham", "spam"]}), settings)
    (message,) = [r.getMessage() for r in caplog.records if r.name == "kestrova.data.base"]
    assert message.startswith("Computing the binary pipeline of feature 'spam\\n2026-01-01 ")
    assert "\n" not in message and len(message) < 400
