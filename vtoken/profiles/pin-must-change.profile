# A token whose user PIN must be changed before use (token flag 0x80000).
serial = PINCHG0000000001
flags = 0x0008040D
