"""The name `ScriptFactory`, which the model access (`kestrova.resources.models`) imports at load
and uses for nothing else."""


class ScriptFactory:
    """The training-script factory's name: it has no members."""
