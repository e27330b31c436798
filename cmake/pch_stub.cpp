// The stub translation unit that owns the shared precompiled headers (cmake/qb_pch.cmake).
