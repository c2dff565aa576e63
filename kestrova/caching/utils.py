"""The kernel's caches, made once by the start-up code and handed to their users."""
from kestrova.caching.slim_cache import SlimCache

# Layer previews are small tensors keyed by the hash of a layer and what it depends on; a few
# hundred cover the graphs of an editing session without holding on to old ones for long.
PREVIEW_CACHE_MAX_SIZE = 512


def get_preview_cache():
    """A new, empty preview cache, pruned by least-recent use."""
    return SlimCache(max_size=PREVIEW_CACHE_MAX_SIZE)
