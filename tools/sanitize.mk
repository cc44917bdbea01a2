# Compiler flags of the sanitizer build (used through R_MAKEVARS_USER only).
SAN = -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
CFLAGS = -g -O1 $(SAN)
CXXFLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN) -UEIGEN_NO_DEBUG -DVELKAN_DEBUG
LDFLAGS = $(SAN)
