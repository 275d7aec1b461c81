# A token with the smallest transfer unit: file pieces of 128 bytes.
serial = UNIT100000000001
unit = 1
