"""python3 -m lumatra: the same as the lumatra command."""

import sys

from .cli import main

sys.exit(main())
