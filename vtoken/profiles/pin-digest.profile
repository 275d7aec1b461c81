# A token that takes both PINs as their MD5 digest (format information bytes 2-3 = 00 01).
serial = DIGEST0000000001
patch.A310.2 = 0001
