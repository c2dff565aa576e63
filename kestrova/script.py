"""Code generation for a model's training script (completed by the code-generation work)."""


class ScriptFactory:
    """Writes the training script of a layer graph."""
