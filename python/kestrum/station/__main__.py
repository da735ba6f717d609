"""python3 -m kestrum.station: the kestrum-station command."""

import sys

from . import main

sys.exit(main())
