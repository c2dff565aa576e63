"""The modelling kernel."""
import os

from kshared import env

# The kernel speaks the Keras 2 API (tf-keras); TensorFlow reads this when it is first imported,
# so it is set before any module of the kernel can import it. A blank value would leave TensorFlow
# on Keras 3: it counts as unset, as every setting's does.
if env.text("TF_USE_LEGACY_KERAS") is None:
    os.environ["TF_USE_LEGACY_KERAS"] = "1"
