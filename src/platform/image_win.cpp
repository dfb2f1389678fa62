// PNG and JPEG through the Windows Imaging Component, the platform's own
// maintained decoders. Only those two containers reach it, each through its
// own decoder class, never a factory that guesses the format from the bytes.
#include "platform/image.h"

#include "platform/win32.h"

#include <initguid.h>
#include <wincodec.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kestrive {

namespace {

template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    T** out() { return &p; }
};

Error decodeError(const char* step, HRESULT hr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s (0x%08lx)", step, static_cast<unsigned long>(hr));
    return Error::wrap("IMAGE_DECODE", Error::code(text));
}

}  // namespace

Result<std::vector<std::uint8_t>> imageDIB(std::string_view data, int width, int height) {
    auto checked = checkPicture(data, width, height);
    if (checked.err) return {{}, checked.err};
    const PictureInfo& info = checked.value;

    Com<IWICImagingFactory> factory;
    HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(factory.out()));
    if (FAILED(hr)) return {{}, decodeError("imaging component", hr)};
    Com<IWICStream> stream;
    hr = factory->CreateStream(stream.out());
    // The stream reads the caller's bytes in place; they outlive it.
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromMemory(reinterpret_cast<BYTE*>(const_cast<char*>(data.data())),
                                          static_cast<DWORD>(data.size()));
    if (FAILED(hr)) return {{}, decodeError("stream", hr)};

    Com<IWICBitmapDecoder> decoder;
    hr = ::CoCreateInstance(info.format == PictureFormat::png ? CLSID_WICPngDecoder : CLSID_WICJpegDecoder,
                            nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(decoder.out()));
    if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand);
    Com<IWICBitmapFrameDecode> frame;
    if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.out());
    UINT sourceWidth = 0, sourceHeight = 0;
    if (SUCCEEDED(hr)) hr = frame->GetSize(&sourceWidth, &sourceHeight);
    if (FAILED(hr)) return {{}, decodeError("header", hr)};
    // The decoder must see the picture the header declared.
    if (sourceWidth != info.width || sourceHeight != info.height)
        return {{}, Error::wrap("IMAGE_DECODE", Error::code("size differs from the header"))};
    PixelRows source;
    source.width = static_cast<int>(sourceWidth);
    source.height = static_cast<int>(sourceHeight);

    Com<IWICFormatConverter> converter;
    hr = factory->CreateFormatConverter(converter.out());
    if (SUCCEEDED(hr))
        hr = converter->Initialize(frame.p, GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                   0.0, WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) return {{}, decodeError("pixel format", hr)};

    // One source row at a time: no copy of the whole picture is kept here.
    const UINT rowBytes = sourceWidth * 4;
    std::vector<std::uint8_t> row(rowBytes);
    HRESULT rowResult = S_OK;
    source.row = [&](int y) -> const std::uint8_t* {
        const WICRect rect{0, y, static_cast<INT>(sourceWidth), 1};
        rowResult = converter->CopyPixels(&rect, rowBytes, rowBytes, row.data());
        return SUCCEEDED(rowResult) ? row.data() : nullptr;
    };
    auto out = sampleDIB(source, width, height);
    if (out.err && FAILED(rowResult)) return {{}, decodeError("pixels", rowResult)};
    return out;
}

}  // namespace kestrive
