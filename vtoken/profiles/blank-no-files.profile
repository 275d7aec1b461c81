# A blank token before initialisation: no format information and no configuration file.
serial = BLANK00000000001
file.A310 = none
file.A311 = none
