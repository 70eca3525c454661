#!/usr/bin/python3
# Runs the relay in the working directory that holds conf/ (quonpush2 on PYTHONPATH).
import sys
import quonserver
sys.exit(quonserver.main())
