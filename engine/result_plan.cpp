#include "result_plan.h"

#include "paths.h"

NativePath ResultPlan::jpeg(const NativePath &named) const
{
    return png ? with_extension(named, ".jpg") : named;
}

ResultPlan plan_result(const NativePath &named, const PictureInfo &info, const RenderPlan &render, int target,
                       const NativePath &outputdir)
{
    ResultPlan plan;
    plan.png = picture_extension(split_extension(named).extension) == PictureExtension::png;
    plan.scaled = info.width != target;
    if (plan.png && !plan.scaled) {
        plan.into = ResultPlan::Into::beside_input;
        plan.path = named;
        return plan;
    }
    // Subfolders are not reproduced: every result lands directly in the
    // output folder, under the input's file name.
    plan.path = outputdir / named.filename();
    plan.ahead = !render.too_tall;
    return plan;
}
