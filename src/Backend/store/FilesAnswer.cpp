#include "FilesAnswer.h"

#include "JsonText.h"
#include "OperatingFile.h"

namespace Backend
{

namespace
{

const char kCallHead[] = "{\"completed\":true,\"data\":[";
const char kCallTail[] = "]}";

} // namespace

FilesAnswer::FilesAnswer(std::function<void(JsonText&)> write, uint64_t least)
    : m_write(std::move(write)), m_least(least)
{
}

std::string FilesAnswer::call(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    const FilesAnswer answer = ofCall(files);
    return answer.text(answer.measure(UINT64_MAX));
}

std::string FilesAnswer::plain(const OperatingFile& file)
{
    const FilesAnswer answer = ofPlain(file);
    return answer.text(answer.measure(UINT64_MAX));
}

FilesAnswer FilesAnswer::ofCall(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    uint64_t least = sizeof kCallHead - 1 + sizeof kCallTail - 1 + (files.empty() ? 0 : files.size() - 1);
    for (const auto& file : files)
        least += file->leastJsonBytes();
    return FilesAnswer(
        [&files](JsonText& out)
        {
            out.append(kCallHead);
            for (size_t i = 0; i < files.size(); ++i)
            {
                if (i > 0)
                    out.append(",");
                files[i]->writeJson(out, true);
            }
            out.append(kCallTail);
        },
        least);
}

FilesAnswer FilesAnswer::ofPlain(const OperatingFile& file)
{
    return FilesAnswer([&file](JsonText& out) { file.writeJson(out, false); }, file.leastJsonBytes());
}

uint64_t FilesAnswer::measure(uint64_t limit) const
{
    JsonText counter = JsonText::countingUpTo(limit);
    try
    {
        m_write(counter);
    }
    catch (const JsonText::PastLimit&)
    {
    }
    return counter.size();
}

std::string FilesAnswer::text(size_t size) const
{
    std::string text;
    text.reserve(size);
    JsonText out(text);
    m_write(out);
    return text;
}

} // namespace Backend
