# A token of the same maker issued to another customer: a host must ignore it.
customer = 9999
serial = 9999000000000001
