#include "symbolise_llvm.h"

#include <libdeflate.h>
#include <llvm/DebugInfo/Symbolize/Symbolize.h>
#include <zlib.h>

namespace map_view {

namespace {

// llvm-symbolizer's options, as it sets them for --inlines --demangle.
llvm::symbolize::LLVMSymbolizer::Options program_options() {
    llvm::symbolize::LLVMSymbolizer::Options o;
    o.Demangle = true;
    o.PrintFunctions = llvm::DILineInfoSpecifier::FunctionNameKind::LinkageName;
    o.PathStyle = llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath;
    o.RelativeAddresses = false;
    o.UntagAddresses = true;
    o.UseSymbolTable = true;
    return o;
}

// The program writes a name it has not got as an empty string.
std::string known(const std::string &text) {
    return text == llvm::DILineInfo::BadString ? std::string() : text;
}

} // namespace

std::vector<std::vector<symbol_frame>> symbolise_here(const std::vector<symbol_query> &queries) {
    llvm::symbolize::LLVMSymbolizer symbolizer(program_options());
    std::vector<std::vector<symbol_frame>> out(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
        auto info = symbolizer.symbolizeInlinedCode(
            *queries[i].path, {queries[i].address, llvm::object::SectionedAddress::UndefSection});
        if (!info) {
            llvm::consumeError(info.takeError());
            continue;
        }
        for (uint32_t f = 0; f < info->getNumberOfFrames(); ++f) {
            const llvm::DILineInfo &line = info->getFrame(f);
            symbol_frame frame;
            frame.function = known(line.FunctionName);
            frame.file = known(line.FileName);
            frame.line = line.Line;
            frame.column = line.Column;
            frame.start = line.StartAddress ? *line.StartAddress : 0;
            out[i].push_back(std::move(frame));
        }
    }
    return out;
}

} // namespace map_view

// LLVM's DWARF reader inflates every compressed section of the files it
// opens, the whole of them at once, through zlib's uncompress: most of the
// time it takes to name a small program's frames goes there (libc's debug
// file alone is some 20 MB inflated). This definition, in the program
// itself, is the one LLVM's libraries link to; libdeflate (Debian's
// libdeflate-dev) inflates the same bytes some three times faster.
extern "C" int uncompress(Bytef *to, uLongf *to_length, const Bytef *from, uLong from_length) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d)
        return Z_MEM_ERROR;
    size_t made = 0;
    libdeflate_result r = libdeflate_zlib_decompress(d, from, from_length, to, *to_length, &made);
    libdeflate_free_decompressor(d);
    if (r == LIBDEFLATE_SUCCESS) {
        *to_length = made;
        return Z_OK;
    }
    return r == LIBDEFLATE_INSUFFICIENT_SPACE ? Z_BUF_ERROR : Z_DATA_ERROR;
}
