# Renders the two multilayer EXR frames the tests read, as Blender writes
# its renders for compositing: one file a frame, a layer a pass.
#   blender -b -P tests/blender/render.py -- OUTFOLDER
# Blender's default scene (a cube, a light, a camera), the cube turning,
# rendered by Cycles on the processor at 96x64, a few samples.
import sys

import bpy

out = sys.argv[sys.argv.index("--") + 1]
scene = bpy.context.scene
scene.render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = 8
scene.cycles.use_denoising = False
scene.render.resolution_x = 96
scene.render.resolution_y = 64
scene.render.resolution_percentage = 100
scene.frame_start = 1
scene.frame_end = 2
cube = bpy.data.objects["Cube"]
cube.rotation_euler = (0.0, 0.0, 0.0)
cube.keyframe_insert(data_path="rotation_euler", frame=1)
cube.rotation_euler = (0.3, 0.2, 0.6)
cube.keyframe_insert(data_path="rotation_euler", frame=2)
layer = scene.view_layers["ViewLayer"]
layer.use_pass_z = True
layer.use_pass_normal = True
layer.use_pass_ambient_occlusion = True
settings = scene.render.image_settings
settings.file_format = "OPEN_EXR_MULTILAYER"
settings.color_depth = "16"
settings.exr_codec = "ZIP"
scene.render.filepath = out + "/render.####"
bpy.ops.render.render(animation=True)
