"""Live reconstruction while a scan runs (docs/live.md).

``sources``: where frames come from (a ZeroMQ stream, an HDF5 file written
in SWMR mode, a folder filling with TIFFs), all as one sequence of
``Event``s; ``protocol``: the ZeroMQ messages; ``simulate``: senders that
replay a scan into each source at a chosen rate; ``session``: a scan's
frames corrected and fed to a ``lumatra.Stream``, counted and kept;
``server``: the page on 127.0.0.1 that shows the live slices.
"""
