# A token of customer 5288 whose channel uses triple DES at set-up and single DES for wrapping.
customer = 5288
model = VT02
serial = 5288000000000001
unit = 8
keytype = 0
label = Virtual Token 5288
