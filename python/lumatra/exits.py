"""The tool's exit statuses, one per kind of failure (also listed in
``lumatra --help``), and the error a command raises to end with one.

They sit below every command module, so a command that lives outside
`cli.py` (the live ones in `live/cli.py`) ends the same way without
importing the tool's face.
"""

EXIT_OK = 0
EXIT_INTERNAL = 1
EXIT_USAGE = 2
EXIT_MISSING = 3      # a file or dataset that does not exist
EXIT_INPUT = 4        # input that exists but is unusable: shapes, angles, unreadable
EXIT_OUTPUT = 5       # output exists, is an input, cannot be written, disk full
EXIT_ENGINE = 6       # the reconstruction library refused or failed
EXIT_MEMORY = 7       # the job does not fit the memory allowed
EXIT_CLUSTER = 8      # the Dask cluster cannot be reached or was lost
EXIT_INTERRUPTED = 130


class UserError(Exception):
    """A failure the caller can mend, with the exit status it ends with."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status
