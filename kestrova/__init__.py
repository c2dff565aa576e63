"""The modelling kernel."""
import os

# The kernel speaks the Keras 2 API (tf-keras); TensorFlow reads this when it is first imported,
# so it is set before any module of the kernel can import it.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
