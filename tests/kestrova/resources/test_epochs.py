"""Checkpoint folders of the epochs of a training session."""
import os

import pytest

from kestrova.resources.epochs import EpochsAccess


def test_checkpoint_paths_and_the_latest_epoch(tmp_path):
    access = EpochsAccess(str(tmp_path))
    assert access.get_latest_epoch("run-1") is None
    for epoch in (0, 2, 10):
        os.makedirs(access.get_checkpoint_path("run-1", epoch))
    (tmp_path / "run-1" / "epoch_11").write_text("a file, not a checkpoint folder")
    (tmp_path / "run-1" / "notes").mkdir()
    assert access.get_checkpoint_path("run-1", 2) == str(tmp_path / "run-1" / "epoch_2")
    assert access.get_latest_epoch("run-1") == 10


@pytest.mark.parametrize("session, epoch", [("..", 0), ("a/b", 0), ("a\\b", 0), ("", 0), ("run", -1)])
def test_ids_never_lead_out_of_the_checkpoint_folder(tmp_path, session, epoch):
    with pytest.raises(ValueError):
        EpochsAccess(str(tmp_path)).get_checkpoint_path(session, epoch)


def test_only_canonical_epoch_folders_count(tmp_path):
    # "epoch_007" is not the folder of epoch 7: get_checkpoint_path(7) names "epoch_7".
    access = EpochsAccess(str(tmp_path))
    for name in ("epoch_3", "epoch_007", "epoch_08", "epoch_+9", "epoch_١٢"):
        (tmp_path / "run" / name).mkdir(parents=True)
    assert access.get_latest_epoch("run") == 3
    assert os.path.isdir(access.get_checkpoint_path("run", access.get_latest_epoch("run")))
    (tmp_path / "run" / "epoch_0").mkdir()
    assert access.get_latest_epoch("run") == 3
