"""The kernel's usage events.

Each event is a native module of this package with one `send_<event>` function; they are
offered here too, so that callers can reach them as `kestrova.tracking.send_data_chosen`.
The tracker that delivers them lives in `kestrova.tracking.tracker`.
"""
from kestrova.tracking.fit_begun import send_fit_begun
from kestrova.tracking.fit_halted import send_fit_halted
from kestrova.tracking.fit_finished import send_fit_finished
from kestrova.tracking.data_chosen import send_data_chosen
from kestrova.tracking.email_registered import send_email_registered
from kestrova.tracking.model_suggested import send_model_suggested

__all__ = [
    "send_fit_begun",
    "send_fit_halted",
    "send_fit_finished",
    "send_data_chosen",
    "send_email_registered",
    "send_model_suggested",
]
