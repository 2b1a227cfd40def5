# Warnings, sanitizers and assertions for every target, in one place.
option(STOWHAND_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
option(STOWHAND_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(stowhand_settings INTERFACE)
target_compile_options(stowhand_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<BOOL:${STOWHAND_WARNINGS_AS_ERRORS}>:-Werror>)

if(STOWHAND_SANITIZE)
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(stowhand_settings INTERFACE ${sanitizers})
  target_link_options(stowhand_settings INTERFACE ${sanitizers})
endif()

# Assertions stay on in every build type.
target_compile_options(stowhand_settings INTERFACE -UNDEBUG)
