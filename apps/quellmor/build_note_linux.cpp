// The build identity as an ELF note, beside the linker's build id: a binary
// found on a node says which build it is without being run
// (`readelf -p .note.quellmor.version`, or `readelf -n`). The note lies in
// a section of its own, which strip keeps, and is compiled into every
// program of the project through an object library, since no code refers to
// it. "%note" is the section type's spelling that every ELF assembler
// accepts ('@' starts a comment on ARM).
asm(".pushsection .note.quellmor.version,\"a\",%note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"
    ".long 4f - 3f\n"
    ".long 1\n"
    "1: .asciz \"quellmor\"\n"
    "2: .balign 4\n"
    "3: .asciz \"" QUELLMOR_BUILD_IDENTITY
    "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
