"""The modelling kernel."""
