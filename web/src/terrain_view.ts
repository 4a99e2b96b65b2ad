// The 3D view of the displaced terrain: the server's view grid (heights,
// optional water surface, normals, optional colours) straight into
// BufferGeometry attributes, lit by a sun the user places, with orbit, pan
// and zoom, and a top view with north up.
//
// World axes are the terrain's: X east, Y up, Z north. That frame is
// left-handed; three.js is right-handed. The terrain and water live in a
// group scaled by -1 along Z, so their vertices and normals are the world's
// own numbers; everything outside the group (cameras, the sun) is in
// three.js's frame, where a world point (X, Y, Z) is (X, Y, -Z). Looking
// down with north up the screen, east is then on the right, not mirrored.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';

export interface ViewGrid {
  side: number;
  hasColours: boolean;
  hasWater: boolean;
  x0: number;
  z0: number;
  size: number;
  hmin: number;
  hmax: number;
  heights: Float32Array;
  water: Float32Array | null;
  normals: Int8Array;
  colours: Uint8Array | null;
}

const HEADER_BYTES = 64;

/** Reads the view answer ("VTV1", side, flags, extent, arrays). */
export function parseViewGrid(buffer: ArrayBuffer): ViewGrid {
  const header = new DataView(buffer, 0, HEADER_BYTES);
  const magic = String.fromCharCode(...new Uint8Array(buffer, 0, 4));
  if (magic !== 'VTV1') throw new Error('the view data does not start with VTV1');
  const side = header.getUint32(4, true);
  const flags = header.getUint32(8, true);
  const hasColours = (flags & 1) !== 0;
  const hasWater = (flags & 2) !== 0;
  const n = side * side;
  const expected = HEADER_BYTES + n * 4 * (hasWater ? 2 : 1) + n * 3 + (hasColours ? n * 3 : 0);
  if (side < 2 || buffer.byteLength !== expected)
    throw new Error(`the view data has ${buffer.byteLength} bytes, not the ${expected} of a side of ${side}`);
  let offset = HEADER_BYTES;
  const heights = new Float32Array(buffer, offset, n);
  offset += n * 4;
  let water: Float32Array | null = null;
  if (hasWater) {
    water = new Float32Array(buffer, offset, n);
    offset += n * 4;
  }
  const normals = new Int8Array(buffer, offset, n * 3);
  offset += n * 3;
  const colours = hasColours ? new Uint8Array(buffer, offset, n * 3) : null;
  return {
    side, hasColours, hasWater,
    x0: header.getFloat32(12, true), z0: header.getFloat32(16, true), size: header.getFloat32(20, true),
    hmin: header.getFloat32(24, true), hmax: header.getFloat32(28, true),
    heights, water, normals, colours,
  };
}

/** Two triangles per cell, counter-clockwise seen from above in the world's
 *  frame once the group's mirror is applied; cells with a corner the keep
 *  test refuses are left out (water where there is none). */
function gridIndex(side: number, keep?: (k: number) => boolean): THREE.BufferAttribute {
  const cells = (side - 1) * (side - 1);
  const index = side * side > 65535 ? new Uint32Array(cells * 6) : new Uint16Array(cells * 6);
  let w = 0;
  for (let j = 0; j + 1 < side; ++j)
    for (let i = 0; i + 1 < side; ++i) {
      const a = j * side + i, b = a + 1, c = a + side, d = c + 1;
      if (keep && !(keep(a) && keep(b) && keep(c) && keep(d))) continue;
      index[w++] = a; index[w++] = c; index[w++] = b;
      index[w++] = b; index[w++] = c; index[w++] = d;
    }
  return new THREE.BufferAttribute(w === index.length ? index : index.slice(0, w), 1);
}

function gridPositions(grid: ViewGrid, heights: Float32Array): Float32Array {
  const { side, x0, z0, size } = grid;
  const positions = new Float32Array(side * side * 3);
  const step = size / (side - 1);
  for (let j = 0, k = 0; j < side; ++j) {
    const z = z0 + step * j;
    for (let i = 0; i < side; ++i, ++k) {
      positions[k * 3] = x0 + step * i;
      positions[k * 3 + 1] = Number.isNaN(heights[k]) ? 0 : heights[k];
      positions[k * 3 + 2] = z;
    }
  }
  return positions;
}

// sRGB bytes to the linear values three.js works in.
const SRGB_TO_LINEAR = new Float32Array(256).map((_, i) => {
  const c = i / 255;
  return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4);
});

export interface Sun { azimuth: number; elevation: number }

export interface CameraShot { position: [number, number, number]; target: [number, number, number]; fov: number }

const toThree = (x: number, y: number, z: number) => new THREE.Vector3(x, y, -z);
const toWorld = (v: THREE.Vector3): [number, number, number] => [v.x, v.y, -v.z];

export class TerrainView {
  readonly renderer: THREE.WebGLRenderer;
  private scene = new THREE.Scene();
  private world = new THREE.Group();
  private perspective = new THREE.PerspectiveCamera(40, 1, 1, 1e6);
  private top = new THREE.OrthographicCamera(-1, 1, 1, -1, 1, 1e6);
  private controls: OrbitControls;
  private sun = new THREE.DirectionalLight(0xffffff, 2.6);
  private sky = new THREE.HemisphereLight(0xcfe0ff, 0x4a4035, 0.7);
  private terrain: THREE.Mesh | null = null;
  private water: THREE.Mesh | null = null;
  private grid: ViewGrid | null = null;
  private topView = false;
  private sunAngles: Sun = { azimuth: 300, elevation: 30 };
  private framed = false;
  /** performance.now() of the first frame that showed terrain. */
  firstTerrainFrame: number | null = null;
  onFrame: (() => void) | null = null;

  constructor(private canvas: HTMLCanvasElement) {
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
    this.scene.background = new THREE.Color(0x1d232b);
    this.world.scale.set(1, 1, -1);
    this.scene.add(this.world, this.sun, this.sun.target, this.sky);
    this.top.up.set(0, 0, -1); // north up the screen
    this.controls = this.makeControls(this.perspective);
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  private makeControls(camera: THREE.Camera): OrbitControls {
    const c = new OrbitControls(camera, this.canvas);
    c.enableDamping = false;
    c.screenSpacePanning = true;
    c.enableRotate = camera === this.perspective;
    c.maxPolarAngle = Math.PI * 0.495;
    c.addEventListener('change', () => this.draw());
    return c;
  }

  get camera(): THREE.PerspectiveCamera | THREE.OrthographicCamera {
    return this.topView ? this.top : this.perspective;
  }

  private resize() {
    const w = Math.max(1, this.canvas.clientWidth), h = Math.max(1, this.canvas.clientHeight);
    this.renderer.setSize(w, h, false);
    this.perspective.aspect = w / h;
    this.perspective.updateProjectionMatrix();
    this.fitTop();
    this.draw();
  }

  show(grid: ViewGrid) {
    const firstGrid = this.grid === null;
    const sameExtent = this.grid && this.grid.x0 === grid.x0 && this.grid.z0 === grid.z0 && this.grid.size === grid.size;
    this.grid = grid;
    this.replaceTerrain(grid);
    this.replaceWater(grid);
    if (firstGrid || !sameExtent || !this.framed) this.frame();
    this.placeSun();
    this.draw();
  }

  private replaceTerrain(grid: ViewGrid) {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(gridPositions(grid, grid.heights), 3));
    geometry.setAttribute('normal', new THREE.BufferAttribute(grid.normals, 3, true));
    if (grid.colours) {
      const c = grid.colours;
      const linear = new Float32Array(c.length);
      for (let k = 0; k < c.length; ++k) linear[k] = SRGB_TO_LINEAR[c[k]];
      geometry.setAttribute('color', new THREE.BufferAttribute(linear, 3));
    }
    geometry.setIndex(gridIndex(grid.side));
    geometry.computeBoundingSphere();
    const material = new THREE.MeshLambertMaterial({
      color: grid.colours ? 0xffffff : 0xb8ab98,
      vertexColors: grid.colours !== null,
    });
    if (this.terrain) {
      this.world.remove(this.terrain);
      this.terrain.geometry.dispose();
      (this.terrain.material as THREE.Material).dispose();
    }
    this.terrain = new THREE.Mesh(geometry, material);
    this.world.add(this.terrain);
  }

  private replaceWater(grid: ViewGrid) {
    if (this.water) {
      this.world.remove(this.water);
      this.water.geometry.dispose();
      (this.water.material as THREE.Material).dispose();
      this.water = null;
    }
    const surface = grid.water;
    if (!surface) return;
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.BufferAttribute(gridPositions(grid, surface), 3));
    geometry.setIndex(gridIndex(grid.side, (k) => !Number.isNaN(surface[k])));
    geometry.computeVertexNormals();
    this.water = new THREE.Mesh(geometry, new THREE.MeshLambertMaterial({
      color: 0x2f6fb0, transparent: true, opacity: 0.72, depthWrite: false,
    }));
    this.water.renderOrder = 1;
    this.world.add(this.water);
  }

  /** The perspective camera from the south-west, 35 degrees up, the whole
   *  grid in view; the top view over the whole grid. */
  frame() {
    const g = this.grid;
    if (!g) return;
    const centre = toThree(g.x0 + g.size / 2, (g.hmin + g.hmax) / 2, g.z0 + g.size / 2);
    // Far enough that a sphere round the node's area (the middle two thirds
    // of the grid) fits the narrower of the two fields of view; the margin
    // shows round it.
    const radius = g.size * 0.5;
    const halfV = (this.perspective.fov * Math.PI) / 360;
    const halfH = Math.atan(Math.tan(halfV) * this.perspective.aspect);
    const distance = radius / Math.sin(Math.min(halfV, halfH));
    const up = Math.sin((35 * Math.PI) / 180), flat = Math.cos((35 * Math.PI) / 180);
    // South-west of the centre: world -X and -Z, i.e. three.js -x and +z.
    const dir = new THREE.Vector3(-flat * Math.SQRT1_2, up, flat * Math.SQRT1_2);
    this.perspective.position.copy(centre).addScaledVector(dir, distance);
    this.perspective.near = Math.max(1, distance / 1000);
    this.perspective.far = distance * 10;
    this.perspective.updateProjectionMatrix();
    this.controls.target.copy(centre);
    this.top.position.set(centre.x, g.hmax + g.size, centre.z);
    this.top.near = 1;
    this.top.far = g.size * 4 + (g.hmax - g.hmin);
    this.top.lookAt(centre.x, g.hmin, centre.z);
    this.fitTop();
    this.controls.update();
    this.framed = true;
  }

  private fitTop() {
    const g = this.grid;
    const half = g ? g.size * 0.52 : 1; // the grid and a thin margin
    const aspect = this.perspective.aspect;
    const hw = aspect >= 1 ? half * aspect : half;
    const hh = aspect >= 1 ? half : half / aspect;
    Object.assign(this.top, { left: -hw, right: hw, top: hh, bottom: -hh });
    this.top.updateProjectionMatrix();
  }

  setTopView(on: boolean) {
    if (on === this.topView) return;
    this.topView = on;
    this.controls.dispose();
    if (on) {
      this.top.zoom = 1;
      this.frame();
      this.top.updateProjectionMatrix();
    }
    this.controls = this.makeControls(this.camera);
    if (on && this.grid) {
      const g = this.grid;
      this.controls.target.copy(toThree(g.x0 + g.size / 2, g.hmin, g.z0 + g.size / 2));
      this.controls.update();
    } else {
      this.frame();
    }
    this.draw();
  }

  setSun(sun: Sun) {
    this.sunAngles = sun;
    this.placeSun();
    this.draw();
  }

  /** The direction towards the sun: azimuth from north through east. */
  private placeSun() {
    const az = (this.sunAngles.azimuth * Math.PI) / 180, el = (this.sunAngles.elevation * Math.PI) / 180;
    const g = this.grid;
    const centre = g ? toThree(g.x0 + g.size / 2, 0, g.z0 + g.size / 2) : new THREE.Vector3();
    const far = g ? g.size * 2 : 1000;
    const towards = toThree(Math.sin(az) * Math.cos(el), Math.sin(el), Math.cos(az) * Math.cos(el));
    this.sun.position.copy(centre).addScaledVector(towards, far);
    this.sun.target.position.copy(centre);
    this.sun.target.updateMatrixWorld();
  }

  /** The camera as the ray tracer takes it, in world coordinates. The top
   *  view goes as a perspective camera high above the middle, a hair to the
   *  south so that north stays up, covering what the view shows. */
  shot(): CameraShot {
    if (!this.topView) {
      return {
        position: toWorld(this.perspective.position),
        target: toWorld(this.controls.target),
        fov: this.perspective.fov,
      };
    }
    const t = this.controls.target.clone();
    const halfHeight = (this.top.top - this.top.bottom) / 2 / this.top.zoom;
    const fov = 20;
    const height = halfHeight / Math.tan((fov * Math.PI) / 360);
    const position = new THREE.Vector3(this.top.position.x, t.y + height, this.top.position.z + height * 1e-3);
    const target = new THREE.Vector3(this.top.position.x, t.y, this.top.position.z);
    return { position: toWorld(position), target: toWorld(target), fov };
  }

  /** Where a world point shows on the canvas, in CSS pixels from the top
   *  left corner (for the tests: east must be right of west, north above
   *  south, in both views). */
  screenOf(x: number, y: number, z: number): [number, number] {
    const p = toThree(x, y, z).project(this.camera);
    return [((p.x + 1) / 2) * this.canvas.clientWidth, ((1 - p.y) / 2) * this.canvas.clientHeight];
  }

  /** The highest vertex of the terrain shown, in world coordinates. */
  highest(): [number, number, number] | null {
    const g = this.grid;
    if (!g) return null;
    let best = 0;
    for (let k = 1; k < g.heights.length; ++k) if (g.heights[k] > g.heights[best]) best = k;
    const step = g.size / (g.side - 1);
    return [g.x0 + step * (best % g.side), g.heights[best], g.z0 + step * Math.floor(best / g.side)];
  }

  /** The middle of the grid the view shows, in world coordinates. */
  middle(): [number, number, number] | null {
    const g = this.grid;
    return g ? [g.x0 + g.size / 2, (g.hmin + g.hmax) / 2, g.z0 + g.size / 2] : null;
  }

  draw() {
    this.renderer.render(this.scene, this.camera);
    if (this.terrain && this.firstTerrainFrame === null) this.firstTerrainFrame = performance.now();
    this.onFrame?.();
  }
}
