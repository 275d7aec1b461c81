# A token of model 461W, which uses the alternative object-directory layout.
model = 461W
serial = 461W000000000001
