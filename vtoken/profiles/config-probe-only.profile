# A token whose configuration file is missing but whose probe file 5031 exists.
serial = PROBE00000000001
file.A311 = none
size.5031 = 16
