#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
# Runs the relay in the working directory that holds conf/. The sender module quonpush2 comes
# from PYTHONPATH or from this script's folder, which Python searches first.
import sys
import quonserver
sys.exit(quonserver.main())
