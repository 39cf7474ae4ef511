// Writes the FITS files of the vyxImageHandling tests through the FITS helpers and the pipeline library:
//   vyx-imagehandling-fixtures <folder>
// gradient.fits   7 x 5 floats, pixel (x, y) = x + 10 y (from 1), header cards and a tangent-plane world
//                 coordinate system (reference pixel (4, 3) at (150, 30) degrees, 0.001 degrees a pixel)
// cube.fits       4 x 3 x 3 32-bit integers, pixel (x, y) of plane p (from 0) = 100 p + x + 10 y
// gauss.fits      21 x 21 doubles, background 10 and a Gaussian of peak 100, sigma 2 at (11.25, 9.75)
// levels.fits     4 x 4 16-bit integers 0, 1, 2, 3 in every row (copied to 32 bits by the helpers)
// maps/flat.fits  7 x 5 doubles of 2.5 (a configuration map)

#include "FitsFunctions.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool Save(gvt_image* image, const std::string& path, gvt_propertylist* header) {
  const bool ok = SaveGvtImage(image, path.c_str(), header);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), gvt_error_get_message());
  }
  return ok;
}

bool WriteGradient(const std::string& folder) {
  std::vector<float> pixels;
  for (int y = 1; y <= 5; ++y) {
    for (int x = 1; x <= 7; ++x) {
      pixels.push_back(static_cast<float>(x + 10 * y));
    }
  }
  gvt_propertylist* header = gvt_propertylist_new();
  gvt_propertylist_update_string(header, "OBJECT", "gradient", "what it shows");
  gvt_propertylist_update_double(header, "EXPTIME", 1.5, "seconds");
  gvt_propertylist_update_string(header, "DATE-OBS", "2024-05-01T12:00:00.000", nullptr);
  gvt_propertylist_update_double(header, "EQUINOX", 2000.0, nullptr);
  gvt_propertylist_update_string(header, "CTYPE1", "RA---TAN", nullptr);
  gvt_propertylist_update_string(header, "CTYPE2", "DEC--TAN", nullptr);
  gvt_propertylist_update_double(header, "CRPIX1", 4.0, nullptr);
  gvt_propertylist_update_double(header, "CRPIX2", 3.0, nullptr);
  gvt_propertylist_update_double(header, "CRVAL1", 150.0, nullptr);
  gvt_propertylist_update_double(header, "CRVAL2", 30.0, nullptr);
  gvt_propertylist_update_double(header, "CDELT1", -0.001, nullptr);
  gvt_propertylist_update_double(header, "CDELT2", 0.001, nullptr);
  gvt_propertylist_append_text(header, "COMMENT", "written for the image-handling tests");
  gvt_image* image = CreateGvtImage(7, 5, &pixels);
  const bool ok = image != nullptr && Save(image, folder + "/gradient.fits", header);
  DeleteGvtImage(image);
  DeleteGvtPropertyList(header);
  return ok;
}

bool WriteCube(const std::string& folder) {
  gvt_imagelist* planes = gvt_imagelist_new();
  for (int p = 0; p < 3; ++p) {
    gvt_image* plane = gvt_image_new(4, 3, GVT_TYPE_INT);
    int* data = gvt_image_get_data_int(plane);
    for (int y = 1; y <= 3; ++y) {
      for (int x = 1; x <= 4; ++x) {
        data[(y - 1) * 4 + (x - 1)] = 100 * p + x + 10 * y;
      }
    }
    gvt_imagelist_set(planes, plane, p);
  }
  const std::string path = folder + "/cube.fits";
  const bool ok = gvt_imagelist_save(planes, path.c_str(), GVT_TYPE_UNSPECIFIED, nullptr, GVT_IO_CREATE) ==
                  GVT_ERROR_NONE;
  if (!ok) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), gvt_error_get_message());
  }
  gvt_imagelist_delete(planes);
  return ok;
}

bool WriteGauss(const std::string& folder) {
  std::vector<double> pixels;
  for (int y = 1; y <= 21; ++y) {
    for (int x = 1; x <= 21; ++x) {
      const double dx = x - 11.25;
      const double dy = y - 9.75;
      pixels.push_back(10.0 + 100.0 * std::exp(-(dx * dx + dy * dy) / (2.0 * 2.0 * 2.0)));
    }
  }
  gvt_image* image = CreateGvtImage(21, 21, &pixels);
  const bool ok = image != nullptr && Save(image, folder + "/gauss.fits", nullptr);
  DeleteGvtImage(image);
  return ok;
}

bool WriteLevels(const std::string& folder) {
  std::vector<int16_t> pixels;
  for (int i = 0; i < 16; ++i) {
    pixels.push_back(static_cast<int16_t>(i % 4));
  }
  gvt_image* image = CreateGvtImage(4, 4, &pixels);
  const bool ok = image != nullptr && Save(image, folder + "/levels.fits", nullptr);
  DeleteGvtImage(image);
  return ok;
}

bool WriteMap(const std::string& folder) {
  std::vector<double> pixels(35, 2.5);
  gvt_image* image = CreateGvtImage(7, 5, &pixels);
  const bool ok = image != nullptr && Save(image, folder + "/maps/flat.fits", nullptr);
  DeleteGvtImage(image);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  gvt_init();
  const bool ok = WriteGradient(folder) && WriteCube(folder) && WriteGauss(folder) && WriteLevels(folder) &&
                  WriteMap(folder);
  gvt_end();
  return ok ? 0 : 1;
}
