"""Access to the checkpoints that training saves, one folder per epoch of a training session."""
import os
import re

# Only the names get_checkpoint_path makes: ASCII digits, no leading zero ("epoch_07" is not
# the folder of epoch 7, whose path is "epoch_7").
_EPOCH_FOLDER = re.compile(r"epoch_(0|[1-9][0-9]*)")


def _component(value):
    """`value` as one path component: ids never lead out of the checkpoint folder."""
    text = str(value)
    if not text or text in (".", "..") or "/" in text or "\\" in text or "\0" in text:
        raise ValueError(f"Not a valid id for a checkpoint folder: {text!r}")
    return text


class EpochsAccess:
    def __init__(self, checkpoint_dir):
        self._checkpoint_dir = checkpoint_dir

    def get_checkpoint_path(self, training_session_id, epoch):
        """The folder of the checkpoint of `epoch` (an integer from 0) of a training session."""
        epoch = int(epoch)
        if epoch < 0:
            raise ValueError(f"Epochs count from 0, not {epoch}")
        return os.path.join(self._checkpoint_dir, _component(training_session_id), f"epoch_{epoch}")

    def get_latest_epoch(self, training_session_id):
        """The latest epoch that has a checkpoint folder, or None before the first."""
        session_dir = os.path.join(self._checkpoint_dir, _component(training_session_id))
        try:
            entries = os.listdir(session_dir)
        except FileNotFoundError:
            return None
        epochs = [int(match.group(1)) for match in map(_EPOCH_FOLDER.fullmatch, entries) if match
                  and os.path.isdir(os.path.join(session_dir, match.group(0)))]
        return max(epochs, default=None)
