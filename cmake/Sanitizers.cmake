# Sanitizer and fuzzing build options.
