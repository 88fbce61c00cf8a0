# The fuzz targets: NAME_fuzz.cpp each, with a seed corpus in corpus/NAME/.
set(QEV_FUZZ_TARGETS records reader apply create fingerprint)
