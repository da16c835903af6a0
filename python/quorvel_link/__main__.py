"""python -m quorvel_link: the quorvel-link command-line tool."""

import sys

from quorvel_link.cli import main

sys.exit(main())
