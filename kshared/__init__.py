"""What the system's three programs (kernel, backend, front-end server) and its runner share.

Only what all of them use: reading settings from the environment (`kshared.env`), the one log
line format and its filters (`kshared.logs`), the checks of a parsed JSON body (`kshared.jsonbody`:
its depth and its text, walked natively by `kshared.jsontext`, which writes canonical JSON text
too), and the version of the one package they ship in (`kshared.version`).
It depends on none of the programs and imports neither TensorFlow nor Django.
"""
