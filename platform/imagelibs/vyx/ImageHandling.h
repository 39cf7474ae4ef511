#pragma once

// Image-handling library of the display: one image (a plane of a FITS file, or a stacked set of its image
// extensions) with its headers and world coordinates, cut levels, colour scaling and colour maps, named
// configuration and information maps, and bias images subtracted from the displayed pixels.
//
// Coordinates: image coordinates count pixels from 1 as FITS does (the centre of the first pixel is
// (1.0, 1.0), y grows upwards); canvas coordinates count the displayed pixels from 0, left to right and top
// to bottom, after the flips and the rotation (a quarter turn counter-clockwise) are applied. World
// coordinates are degrees.
//
// Failures give false, an empty value, -1 for a slot or NaN for a number, and are written to `logger`;
// no method throws. Not thread-safe: an object is used by one thread at a time.

#include "vyx/VyxDisplayTypes.h"
#include "vyx/VyxLogger.h"

#include <QList>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

/// Start and end of the pipeline library; call InitGvt once before the first image is loaded.
void InitGvt();
void EndGvt();

namespace vyx {

/// The most pixels one image may have, whether loaded from a file (a plane of a unit, or the units
/// stacked) or attached from a buffer: a small compressed file can describe an image of billions.
constexpr std::int64_t MAX_IMAGE_PIXELS = std::int64_t{1} << 27;

class ImageHandling {
public:
  enum CutLevelType { AUTO = 0, MINMAX = 1, USERDEFINED = 2 };
  enum ColorScalingType { LINEAR_SCALE = 0, LOG_SCALE = 1, SQRT_SCALE = 2 };

  ImageHandling();
  virtual ~ImageHandling();
  ImageHandling(const ImageHandling&) = delete;
  ImageHandling& operator=(const ImageHandling&) = delete;

  /// Where messages go; not owned; null writes nothing.
  VyxLogger* logger = nullptr;
  void set_logger(VyxLogger* in_logger);

  // Files. `position` is the unit of the file (0: primary), `plane` the plane of a cube.
  bool LoadFile(std::string file_name, int position = 0);
  bool LoadFilePlane(std::string file_name, int position = 0, int plane = 0);
  /// Stacks the images of every unit that holds one (all of the same width), the first unit at the bottom.
  bool LoadImageExtensionsAsOne(std::string file_name);
  void FreeResources();
  int get_NumberExtensions();
  int get_NumberPlanes();
  int get_NumberAxis();
  int get_CurrentPlane();
  void set_CurrentPlane(int plane);
  int get_ImageWidth();
  int get_ImageHeight();
  int get_ImageBitsPerPixel();
  /// Units of the file that hold no image of two or more axes.
  std::vector<int> get_invalid_image_hdus();
  /// Header cards as text, one card a line.
  std::vector<std::string> GetPrimaryFITSHeader();
  std::vector<std::vector<std::string>> GetExtensionsFITSHeader();
  std::string GetEquinox();
  std::string get_Timestamp();
  /// The rendered image of the last ReprocessImage: one 32-bit ARGB value per canvas pixel, rows from the
  /// top (canvas width = image width, or image height when rotated); null without an image. Valid until
  /// the next ReprocessImage or load.
  void* get_ImageData();

  // Pixel values and statistics.
  double ImagePixelFromImage(double x_image, double y_image);
  double ImagePixelFromCanvas(double x_canvas, double y_canvas, double* x_image, double* y_image);
  double get_ImagePixelMin();
  double get_ImagePixelMax();
  void set_RetrieveStatsFlag(bool value);
  /// Counts of the integer pixel values from min_value to max_value (one bin per value).
  void GetHistogramFromImage(int64_t min_value, int64_t max_value, QList<int>& distribution);
  /// Counts in as many equal bins between min_value and max_value as `distribution` has entries (256 when
  /// it is empty).
  void GetHistogramBinsFromImage(int64_t min_value, int64_t max_value, QList<int>& distribution);
  /// Background, volume, correlation, centre and widths of a two-dimensional Gaussian matching the
  /// pixels of the size x size box around the position.
  bool GetGaussianParameters(double x_image, double y_image, int size, double* background, double* gaussian_volume,
                             double* correlation, double* gaussian_coord_x, double* gaussian_coord_y,
                             double* sigma_x, double* sigma_y);
  bool GetObjectInformation(double x_image, double y_image, int size, double* x_axis_angle, double* background,
                            double* peak_above_background, double* fwhm_x, double* fwhm_y, double* object_coord_x,
                            double* object_coord_y);
  std::vector<std::string> get_TextInformation(double x, double y);

  // Cut levels.
  bool ApplyCutLevelsAuto();
  bool ApplyCutLevelsAuto(double lowerleftx, double lowerlefty, double upperrightx, double upperrighty);
  bool ApplyCutLevelsMinMax();
  bool ApplyCutLevelsMinMax(double lowerleftx, double lowerlefty, double upperrightx, double upperrighty);
  bool ApplyCutLevelsManual(double min_value, double max_value);
  bool ResetCutLevels();
  /// The levels that keep `percentage` per cent of the pixels between them, the rest split evenly below
  /// and above.
  void GetCutValuesPercentageFromImage(double percentage, double* min_value, double* max_value);
  double get_CutLevelMin();
  double get_CutLevelMax();
  void set_CutLevelMin(double min_value);
  void set_CutLevelMax(double max_value);
  CutLevelType get_CutLevelType();
  void set_CutLevelType(CutLevelType in_cut_level_type);
  std::string get_CutLevelTypeStr();

  // Colour scaling and colour maps.
  ColorScalingType get_ColorScalingType();
  void set_ColorScalingType(ColorScalingType scaling_type);
  void set_ColorScalingTypeLinear();
  void set_ColorScalingTypeLogarithmic();
  void set_ColorScalingTypeSquareRoot();
  std::string get_ColorScalingTypeStr();
  /// Reads the colour maps of a folder (files "<name>.cmap": 256 lines of three values from 0 to 1, red,
  /// green and blue; blank lines and lines starting with '#' are skipped) and selects color_map_name.
  bool LoadColorMaps(std::string color_map_folder, std::string color_map_name = "standard");
  bool LoadActualColorMap(std::string color_map_name);
  std::list<std::string> get_ColorMaps();
  std::string get_ActualColorMapName();
  std::string get_LastSelectedColourmapName();
  colorMap_t get_ActualColorMap();
  colorMapARGB_t get_ActualColorMapARGB();
  void set_InvertColourmap(bool invert);
  /// Renders the image again (bias, cut levels as they are, scaling, colour map, flips, rotation). A load
  /// renders by itself, with cut levels of the current type; other changes show after this call.
  bool ReprocessImage();

  // Orientation.
  bool get_FlipXFlag();
  void set_FlipXFlag(bool flip_flag);
  bool get_FlipYFlag();
  void set_FlipYFlag(bool flip_flag);
  bool get_RotateFlag();
  void set_RotateFlag(bool rot_flag);
  void ConvertCanvasToImage(double x_canvas, double y_canvas, double* x_image, double* y_image);
  void ConvertImageToCanvas(double x_image, double y_image, double* x_canvas, double* y_canvas);

  // World coordinates.
  bool WorldCoordinatesDegreesFromImage(double x_image, double y_image, double* alpha, double* delta);
  bool WorldCoordinatesDegreesFromCanvas(double x_canvas, double y_canvas, double* alpha, double* delta);
  bool ImageCoordinatesFromWorldCoordinatesDegrees(double alpha, double delta, double* x_image, double* y_image);
  bool CanvasCoordinatesFromWorldCoordinatesDegrees(double alpha, double delta, double* x_canvas, double* y_canvas);
  double GetImagePixelDistance(double startx, double starty, double endx, double endy, double* xoffset = nullptr,
                               double* yoffset = nullptr);
  /// Angular distance; the offsets are the differences in right ascension (times the cosine of the
  /// declination) and in declination.
  double GetImagePixelDistanceDegrees(double startx, double starty, double endx, double endy,
                                      double* xoffsetdeg = nullptr, double* yoffsetdeg = nullptr);
  /// Degrees per image pixel at the centre of the image.
  double GetPixelToDegreesScalingFactor();
  /// Angle from north to the image's y axis, counted towards east, in degrees.
  bool get_ImageRotation(double* rotation_angle);

  // Configuration and information maps.
  bool LoadConfigurationMaps(std::string configuration_map_source);
  bool LoadActualConfigurationMap(std::string configuration_map_name);
  bool get_ConfigurationMap_Value(double x, double y, double* value);
  bool LoadInformationMaps(std::string information_map_source);

  // Bias images: slots 0 to 7; the selected slot is subtracted from the displayed pixels while enabled.
  int LoadFileAsBias(std::string file_name);
  bool LoadFileAsBiasInSlot(std::string file_name, int slot);
  int StoreActualImageAsBias(std::string slot_name = "");
  bool StoreActualImageAsBiasInSlot(std::string slot_name, int slot);
  std::string GetBiasSlotName(int slot);
  void ApplyBias(int slot);
  void EnableBias(bool enable_bias);
  bool GetBiasEnabled();
  int GetCurrentSelectedBiasSlot();
  void ClearSelectedBiasImage(int slot);
  void ClearAllBiasImages();
  /// Shows the bias image of the slot as the image.
  void DisplaySelectedBiasImage(int slot);

  // Data streams.
  void AttachDataStream(std::string data_stream_id);
  void DetachDataStream(std::string data_stream_id);
  bool get_AttachedToStream();
  bool get_LastSegment();

private:
  struct State;
  std::unique_ptr<State> state;
  // Shows pixels from memory (vyx/ImageHandlingPixels.h).
  friend struct PixelLoader;
};

}  // namespace vyx
