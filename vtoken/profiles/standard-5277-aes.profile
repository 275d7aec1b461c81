# A token of customer 5277 with an AES-128 channel and the usual 1 KiB transfer unit.
customer = 5277
model = VT01
serial = 5277000000000001
unit = 8
keytype = 1
label = Virtual Token 5277
