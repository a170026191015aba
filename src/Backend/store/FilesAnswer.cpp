#include "FilesAnswer.h"

#include "JsonText.h"
#include "OperatingFile.h"

namespace Backend
{

namespace
{

// Runs the writer once to count and once into a string of exactly that size.
template <class Write>
std::string measuredText(Write&& write)
{
    JsonText counter;
    write(counter);
    std::string text;
    text.reserve(counter.size());
    JsonText out(text);
    write(out);
    return text;
}

} // namespace

std::string FilesAnswer::call(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    return measuredText(
        [&](JsonText& out)
        {
            out.append("{\"completed\":true,\"data\":[");
            for (size_t i = 0; i < files.size(); ++i)
            {
                if (i > 0)
                    out.append(",");
                files[i]->writeJson(out, true);
            }
            out.append("]}");
        });
}

std::string FilesAnswer::plain(const OperatingFile& file)
{
    return measuredText([&](JsonText& out) { file.writeJson(out, false); });
}

} // namespace Backend
