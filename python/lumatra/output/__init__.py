"""Writing volumes and previews, whole or not at all.

A writer is made for the whole volume's shape, takes bands of slices in any
order (`write(first, block)`, so bands computed elsewhere can be handed to it
as they finish), and `commit()` makes the output appear under its name in one
rename, together with the small files that belong to it (previews, the run's
record). Until then the data live under a hidden temporary name in the same
folder, which `abort()` removes; a run killed outright leaves at most such a
file or folder, never one under the output's name.

Single files (TIFF, HDF5, NeXus) use ".NAME.partial-PID". The folder formats
(per-slice TIFF, OME-Zarr) can be continued after a kill, so theirs is
".NAME.partial" with a journal of the bands that are complete, each with a
checksum of what was stored; `resume=True` keeps those that read back
intact and `pending()` says what is still to be made.

Values can be stored as float32, float16, or uint16 with a scale and offset
(value = stored * scale + offset), see `Encoding`.

The rooms, each importing only those before it:
  encoding      stored types, the uint16 range
  commit        temporary names, the commit, sidecars, the journal of a
                folder output that can be continued, the writers' common part
  target        where an output may go (inputs, earlier outputs, space)
  tiff, tiff_folder, hdf5 (with NeXus), ome_zarr    one room per format
  zarr_chunks   Zarr chunk rows encoded and written on several threads
                (the OME-Zarr writer's and the cluster's band sinks')
  previews      the three cuts beside an output, the axis search's contact sheet
  formats       the formats by name and the writer for each
This module only gathers their names for the tool.
"""

from .commit import (  # noqa: F401
    OutputConflict, OutputError, Sidecar, crc, describe_os_error, json_sidecar, place_file,
    remove_own_temporaries, resumable_temp_name, temp_name)
from .encoding import (  # noqa: F401
    CHUNK_DEPTH, DTYPES, UINT16_MAX, Encoding, robust_range, sample_rows)
from .formats import (  # noqa: F401
    FORMATS, RESUMABLE, choose_format, make_writer, record_path, recorded_encoding,
    writer_memory)
from .hdf5 import Hdf5Writer, NexusWriter  # noqa: F401
from .ome_zarr import (  # noqa: F401
    CHUNK_LIMIT, OME_NGFF_VERSION, SPACE_UNITS, ZarrWriter, bin_pair, chunk_shape,
    pyramid_shapes)
from .previews import (  # noqa: F401
    PreviewCollector, contact_sheet_png, preview_paths, to_uint8, window, write_png)
from .target import check_space, check_target, owned_folder, scan_inputs  # noqa: F401
from .tiff import TiffWriter  # noqa: F401
from .tiff_folder import TiffFolderWriter  # noqa: F401
